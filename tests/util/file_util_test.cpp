// The private folders for files that only this user may read, and what may be run from
// beside the program.
#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Engines and the installation both ask for the private folder of a download's folder; the
// installation hands engines paths inside its own, so asking again must not nest another.
TEST(MakePrivateFolder, MadeOnceAndNeverNested) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  const std::string own = ".vellarena-" + std::to_string(::geteuid());
  const std::string folder = MakePrivateFolder(dir.path().string());
  EXPECT_EQ(folder, (dir / own).string());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(MakePrivateFolder(folder), folder);
  EXPECT_EQ(MakePrivateFolder(folder + "/"), folder + "/");
  // A folder of that name that others may enter is not ours to use as it is.
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(MakePrivateFolder(folder), (fs::path(folder) / own).string());
}

// What may be run or loaded from beside the program: the named file's folder, and the
// file links lead to with its own folder, must belong to the user or root and be closed
// to everyone else's writes.
TEST(TrustedFile, OwnerAndWritersOfTheFileAndBothFolders) {
  TempDir dir;
  const fs::path program = dir / "program", shared = dir / "shared", open = dir / "open";
  fs::create_directories(program);
  fs::create_directories(shared);
  fs::create_directories(open);
  fs::permissions(program, fs::perms(0755));
  fs::permissions(shared, fs::perms(01777));
  fs::permissions(open, fs::perms(0775));
  const auto file = [](const fs::path& path, unsigned mode) {
    WriteFile(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms(mode));
    return path;
  };
  const fs::path good = file(program / "good", 0755);
  file(program / "group-writable", 0775);
  file(program / "world-writable", 0757);
  file(shared / "in-shared", 0755);
  file(open / "in-group-folder", 0755);
  fs::create_directory(program / "folder");
  fs::create_symlink(good, program / "link-to-good");
  fs::create_symlink(shared / "in-shared", program / "link-into-shared");
  fs::create_symlink(program / "link-to-good", program / "chain-to-good");
  fs::create_symlink(good, shared / "link-in-shared");
  fs::create_symlink(good, open / "link-in-group-folder");
  const bool root = ::geteuid() == 0;
  if (root) {
    file(program / "foreign", 0755);
    ASSERT_EQ(::chown((program / "foreign").c_str(), 65534, 65534), 0);
  }

  struct Case {
    fs::path path;
    bool trusted;
  };
  std::vector<Case> cases = {
      {good, true},
      {program / "link-to-good", true},
      {program / "chain-to-good", true},
      {"/usr/bin/env", true},  // root's, as a helper linked to a system program is
      {program / "group-writable", false},
      {program / "world-writable", false},
      {shared / "in-shared", false},
      {open / "in-group-folder", false},
      {program / "link-into-shared", false},
      {shared / "link-in-shared", false},
      {open / "link-in-group-folder", false},
      {program / "folder", false},
      {program / "missing", false},
  };
  if (root) cases.push_back({program / "foreign", false});
  for (const Case& c : cases) {
    std::string reason;
    const auto trusted = TrustedFile(c.path.string(), &reason);
    EXPECT_EQ(trusted.has_value(), c.trusted) << c.path << ": " << reason;
    if (trusted) {
      EXPECT_EQ(*trusted, fs::canonical(c.path).string());
    } else {
      EXPECT_FALSE(reason.empty()) << c.path;
    }
  }
}

TEST(MakeRuntimeFolder, UsesTheRuntimeFolderOnlyWhenNobodyElseMayEnterIt) {
  testing::TempDir dir;
  const fs::path runtime = dir / "run", shared = dir / "shared", temp = dir / "tmp";
  for (const auto& [folder, mode] : {std::pair{runtime, 0700}, {shared, 0755}, {temp, 0755}}) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
  }
  fs::create_directory_symlink(runtime, dir / "link");
  testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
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
    testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    const std::string made = MakeRuntimeFolder("view-");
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
