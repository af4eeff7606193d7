#include "app/console_frontend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "config/command_line.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

// The installer's five options without a value count as absent for both parsers; the
// console's own options need theirs.
TEST(ConsoleOptions, AnOptionWithoutItsValue) {
  struct Row {
    std::vector<std::string> args;
    bool usageError;
  } rows[] = {
      {{"prog", "--unattended", "--accept-terms", "-a"}, false},
      {{"prog", "--unattended", "--accept-terms", "--channel"}, false},
      {{"prog", "--unattended", "--channel", "abc", "-s"}, false},
      {{"prog", "--unattended", "--accept-terms", "--dir"}, true},
      {{"prog", "--unattended", "--accept-terms", "--retries"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const ConsoleOptions options = ParseConsoleOptions(row.args);
    EXPECT_EQ(!options.error.empty(), row.usageError) << options.error;
    if (!row.usageError) {
      EXPECT_TRUE(options.unattended);
      const CommandLineOptions installer = ParseOptions(row.args);
      EXPECT_FALSE(installer.api);
      EXPECT_FALSE(installer.setup);
    }
  }
}

// The connection count is a whole number from 1 to 16, for the console and the manager.
TEST(ConsoleOptions, TheConnectionCount) {
  struct Row {
    std::vector<std::string> args;
    std::optional<int32_t> count;  // nothing: a usage error
  } rows[] = {
      {{"prog", "--connections", "1"}, 1},   {{"prog", "--connections=16"}, 16},
      {{"prog", "--connections", "8"}, 8},   {{"prog", "--connections", "0"}, {}},
      {{"prog", "--connections", "17"}, {}}, {{"prog", "--connections", "-3"}, {}},
      {{"prog", "--connections", "4x"}, {}}, {{"prog", "--connections", ""}, {}},
      {{"prog", "--connections"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(ParseConsoleOptions(row.args).error.empty(), row.count.has_value());
    const auto given = ParseOptions(row.args).connections;
    EXPECT_EQ(given ? ConnectionsFromText(*given) : std::nullopt, row.count);
  }
}

// A relative folder is taken relative to the current folder at the start, once.
TEST(ConsoleOptions, TheFolderIsMadeAbsoluteAtOnce) {
  testing::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  struct Row {
    std::string given, want;
  } rows[] = {
      {"games/vell", (dir.path() / "games/vell").string()},
      {"./games/../other/", (dir.path() / "other/").string()},
      {"/abs/x", "/abs/x"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ParseConsoleOptions({"prog", "--dir", row.given}).dir, row.want) << row.given;
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace vellarena
