/*
 * Tests process starting with a recorder: each launched program is a shell script that writes its
 * own path and arguments, one per line, to a file beside it. Launched waits for that file because
 * the start is asynchronous. ScopedHome keeps the autostart entries and desktop shortcuts that
 * LaunchPlatform writes inside a temporary home.
 */
#include "system/process_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "system/registry.h"
#include "util/file_util.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedHome;

const char kRecorder[] = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$0.launched\"\n";

void InstallRecorder(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // Mode 0755 makes the script executable; ASSERT_TRUE here ends only this helper, not the calling
  // test.
  ASSERT_TRUE(WriteFileAtomically(path.string(), kRecorder, 0755));
}

// The argument vector the program at `path` was started with, one line each.
std::string Launched(const fs::path& path) {
  const fs::path record = path.string() + ".launched";
  // Waits up to about five seconds (500 × 10 ms) for the record to appear.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The recorder writes before it ends; give a short write time to complete.
  for (int i = 0; i < 100 && ReadFile(record).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadFile(record);
}

TEST(LaunchProcess, ArgumentVectorAndMessages) {
  ScopedHome home;
  const fs::path program = home.home() / "my apps/Platform.exe";
  InstallRecorder(program);
  // An empty argument string yields only the program path, with no empty argument.
  EXPECT_EQ(LaunchArgv("/p", ""), (std::vector<std::string>{"/p"}));
  ::testing::internal::CaptureStdout();
  // The whole text, space and quote included, must reach the child as one argument; success
  // returns non-zero.
  EXPECT_NE(LaunchProcess(program.string(), "vellarena://viewmap?a b\"c"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[          ] Successfully launched child process\n");
  EXPECT_EQ(Launched(program), program.string() + "\nvellarena://viewmap?a b\"c\n");

  ::testing::internal::CaptureStdout();
  // A missing program gives 0 and a failure message in place of the success line.
  EXPECT_EQ(LaunchProcess((home.home() / "missing.exe").string(), ""), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CreateProcess failed (2).\n");
}

// One variant case: the channel picks the variant, autorun and shortcut are the flags handed to
// LaunchPlatform, and name is its last argument.
struct LaunchRow {
  const char* channel;
  const char* program;              // relative to the installation folder
  std::vector<std::string> others;  // further programs present
  bool autorun, shortcut;
  const char* name;
  const char* autorunName;   // expected autostart entry, "" for none
  const char* shortcutName;  // expected desktop shortcut, "" for none
};

class LaunchPlatformTest : public ::testing::TestWithParam<LaunchRow> {};

TEST_P(LaunchPlatformTest, StartsTheVariantsProgram) {
  const LaunchRow& row = GetParam();
  ScopedHome home;
  // The Desktop folder must exist so an absent shortcut can be checked with is_empty.
  fs::create_directories(home.home() / "Desktop");
  const fs::path dir = home.home() / "install dir";
  InstallRecorder(dir / row.program);
  for (const auto& other : row.others) InstallRecorder(dir / other);
  // An autorun value written earlier under the same name.
  if (*row.autorunName) SetAutorunValue(row.autorunName, "/old");
  ::testing::internal::CaptureStdout();
  // The installation folder goes in with a trailing slash; the program must receive --customgame=5
  // as its only argument.
  EXPECT_TRUE(LaunchPlatform(Variant::FromChannel(row.channel), dir.string() + "/",
                             "--customgame=5", row.autorun, row.shortcut, row.name));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Launched(dir / row.program), (dir / row.program).string() + "\n--customgame=5\n");

  const fs::path autostart = home.home() / ".config/autostart";
  if (*row.autorunName) {
    const fs::path entry = autostart / (std::string(row.autorunName) + ".desktop");
    if (row.autorun) {
      EXPECT_NE(
          ReadFile(entry).find("Exec=\"" + (dir / row.program).string() + "\" --customgame=5\n"),
          std::string::npos)
          << ReadFile(entry);
    } else {
      EXPECT_FALSE(fs::exists(entry));
    }
  } else {
    // With no expected autostart name, not even the autostart folder may be made.
    EXPECT_FALSE(fs::exists(autostart));
  }
  if (*row.shortcutName) {
    EXPECT_EQ(ReadFile(home.home() / "Desktop" / (std::string(row.shortcutName) + ".desktop"))
                      .find("Exec=\"" + (dir / row.program).string() + "\"\n") != std::string::npos,
              true);
  } else {
    EXPECT_TRUE(fs::is_empty(home.home() / "Desktop"));
  }
}

// Test names join row index and channel because channels repeat.
INSTANTIATE_TEST_SUITE_P(
    Variants, LaunchPlatformTest,
    ::testing::Values(
        LaunchRow{"dz", "Platform.exe", {"Launcher.exe"}, true, true, "Stormhold", "", ""},
        LaunchRow{"q7", "Games/1.0/game/Editor.exe", {}, true, true, "x", "", ""},
        LaunchRow{"q7", "games/1.0/game/Editor.exe", {}, false, false, "", "", ""},
        LaunchRow{"edu", "Launcher.exe", {}, true, true, "", "Torvex Platform", ""},
        LaunchRow{"prod", "Launcher.exe", {}, true, true, "Stormhold", "Stormhold", "Stormhold"},
        LaunchRow{"prod", "Launcher.exe", {}, false, false, "Stormhold", "Stormhold", ""},
        LaunchRow{"edu", "game/launcher.exe", {}, true, false, "", "Torvex Editor", ""}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.channel; });

// Web addresses only: anything else (a local file, another scheme's handler, an option) is
// refused without starting anything.
TEST(OpenUrl, StartsXdgOpenWithAWebAddressAsOneArgument) {
  ScopedHome home;
  const fs::path bin = home.home() / "bin";
  InstallRecorder(bin / "xdg-open");
  const std::string savedPath = std::getenv("PATH");
  // The recorder folder goes first in PATH so it shadows any real xdg-open.
  setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
  for (const char* refused : {"", "file:///etc/passwd", "/etc/passwd", "--help", "smb://host/x",
                              "javascript:alert(1)", "https:/x", " https://example.test/"}) {
    EXPECT_FALSE(OpenUrl(refused)) << refused;
  }
  // An upper-case scheme is accepted, and the address with its space and quotes arrives as one
  // argument.
  EXPECT_TRUE(OpenUrl("HTTPS://example.test/a b?x=1&y=\"2\""));
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(Launched(bin / "xdg-open"),
            (bin / "xdg-open").string() + "\nHTTPS://example.test/a b?x=1&y=\"2\"\n");
}

}  // namespace
}  // namespace vellarena
