/*
 * Tests the install steps that need no manager: the folder name chosen for a channel, validation
 * and creation of an install folder, free-space reading, the silent retry budget and the search
 * for an unpacked editor. Each filesystem test uses its own TempDir, so no test depends on
 * another.
 */
#include "install/install_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vellarena {
namespace {

using testing::TempDir;

TEST(InstallFolderFor, TrailingSlashesGoAndABareRootGetsTheDefaultName) {
  struct Case {
    const char* channel;
    const char* dir;
    const char* want;
  } cases[] = {
      {"dz", "/", "/vellarena"},
      {"prod", "//", "/Stormhold"},
      {"q7uat", "/", "/Stormhold Preview"},
      {"edu", "/", "/Torvex Preview"},
      {"dz", "/opt/games///", "/opt/games"},
      {"dz", "/opt/games", "/opt/games"},
  };
  for (const Case& c : cases) {
    // The root names come from each channel's Variant; a path made only of slashes counts as the
    // bare root.
    EXPECT_EQ(InstallFolderFor(c.dir, Variant::FromChannel(c.channel)), c.want)
        << c.channel << " " << c.dir;
  }
}

TEST(ValidateInstallFolder, RefusesWildcardsAndQuotesAndCreatesMissingParents) {
  TempDir temp;
  // Each refused name is also checked not to exist, so validation refuses before making any
  // folder.
  for (const char* bad : {"a<b", "a>b", "a*b", "a?b", "a\"b"}) {
    EXPECT_FALSE(ValidateInstallFolder((temp / bad).string())) << bad;
    EXPECT_FALSE(std::filesystem::exists(temp / bad)) << bad;
  }
  std::filesystem::path created;
  ASSERT_TRUE(ValidateInstallFolder((temp / "new/deeper/vellarena").string(), &created));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "new/deeper/vellarena"));
  EXPECT_EQ(created, temp / "new");  // the outermost folder made, for a later clean-up
  ASSERT_TRUE(ValidateInstallFolder((temp / "new").string(), &created));
  EXPECT_TRUE(created.empty());  // existed already

  testing::WriteFile(temp / "file", "x");
  // A regular file in the way fails both as the folder itself and as a parent.
  EXPECT_FALSE(ValidateInstallFolder((temp / "file").string()));
  EXPECT_FALSE(ValidateInstallFolder((temp / "file/below").string()));
}

TEST(FreeBytes, AFolderNotMadeYetReadsItsNearestExistingParent) {
  TempDir temp;
  uint64_t parent = 0, missing = 0;
  ASSERT_TRUE(FreeBytes(temp.path().string(), parent));
  ASSERT_TRUE(FreeBytes((temp / "not/made/yet").string(), missing));
  EXPECT_GT(missing, 0u);
  // Free space is read without creating the missing folders; an empty path has no parent to read
  // and fails.
  EXPECT_FALSE(std::filesystem::exists(temp / "not"));
  EXPECT_FALSE(FreeBytes("", missing));
}

TEST(RetriesSilently, ThreeErrorsPerConnectionAndOneMoreThenTheQuestion) {
  for (int32_t parts : {0, 1, 2, 8}) {
    int silent = 0;
    // Counts the calls that return true for before = 0, 1, 2 and so on; 2 connections give 3 × 2 +
    // 1 = 7, and 0 connections still get one silent retry.
    for (int64_t before = 0; RetriesSilently(before, parts); ++before) ++silent;
    EXPECT_EQ(silent, 3 * parts + 1) << parts << " connections";
  }
}

TEST(FindUnpackedEditor, TheNewestVersionFolderThatHoldsAnEditor) {
  struct Row {
    std::vector<std::string> files;  // below the installation folder
    std::optional<std::string> found;
  } rows[] = {
      {{}, std::nullopt},
      {{"Games/q7/2.0/game/Editor.exe"}, "Games/q7/2.0/game/Editor.exe"},
      // Versions compare by their numbers: 10.0 is newer than 9.1 and 2.0.
      {{"Games/q7/2.0/game/Editor.exe", "Games/q7/10.0/game/Editor.exe",
        "Games/q7/9.1/game/Editor.exe"},
       "Games/q7/10.0/game/Editor.exe"},
      // A newer folder without an editor is passed over.
      {{"Games/q7/2.0/game/Editor.exe", "Games/q7/3.0/game/other.txt"},
       "Games/q7/2.0/game/Editor.exe"},
      // Letter case counts: not where the game package is unpacked.
      {{"Games/Q7/2.0/game/Editor.exe", "Games/q7/2.0/game/editor.exe"}, std::nullopt},
  };
  for (const Row& row : rows) {
    TempDir dir;
    // Files are made empty because only their paths matter to the search.
    for (const std::string& file : row.files) vellarena::testing::WriteFile(dir / file, "");
    const auto found = FindUnpackedEditor(dir.path().string());
    EXPECT_EQ(found, row.found ? std::optional((dir / *row.found).string()) : std::nullopt)
        << (row.files.empty() ? "" : row.files.back());
  }
}

}  // namespace
}  // namespace vellarena
