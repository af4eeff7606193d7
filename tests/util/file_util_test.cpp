// The private folder for files that only this user may read.
#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

// Sets (or with nullopt unsets) an environment variable for the scope's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(MakePrivateFolder, UsesTheRuntimeFolderOnlyWhenNobodyElseMayEnterIt) {
  testing::TempDir dir;
  const fs::path runtime = dir / "run", shared = dir / "shared", temp = dir / "tmp";
  for (const auto& [folder, mode] : {std::pair{runtime, 0700}, {shared, 0755}, {temp, 0755}}) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
  }
  fs::create_directory_symlink(runtime, dir / "link");
  ScopedEnv tmpdir("TMPDIR", temp.string());
  const struct {
    std::optional<std::string> runtime;
    fs::path expectedParent;
  } cases[] = {
      {runtime.string(), runtime},
      {shared.string(), temp},             // others may enter it
      {(dir / "link").string(), temp},     // a link, not the folder itself
      {"run", temp},                       // relative
      {(dir / "missing").string(), temp},  // not there
      {std::nullopt, temp},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    const std::string made = MakePrivateFolder("view-");
    ASSERT_FALSE(made.empty()) << c.runtime.value_or("(unset)");
    EXPECT_EQ(fs::path(made).parent_path(), c.expectedParent) << c.runtime.value_or("(unset)");
    EXPECT_EQ(fs::path(made).filename().string().rfind("view-", 0), 0u) << made;
    struct stat status {};
    ASSERT_EQ(::lstat(made.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
  }
}

}  // namespace
}  // namespace vellarena
