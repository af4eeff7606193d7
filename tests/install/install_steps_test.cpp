#include "install/install_steps.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(InstallFolderFor(c.dir, Variant::FromChannel(c.channel)), c.want)
        << c.channel << " " << c.dir;
  }
}

TEST(ValidateInstallFolder, RefusesWildcardsAndQuotesAndCreatesMissingParents) {
  TempDir temp;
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
  EXPECT_FALSE(ValidateInstallFolder((temp / "file").string()));
  EXPECT_FALSE(ValidateInstallFolder((temp / "file/below").string()));
}

TEST(FreeBytes, AFolderNotMadeYetReadsItsNearestExistingParent) {
  TempDir temp;
  uint64_t parent = 0, missing = 0;
  ASSERT_TRUE(FreeBytes(temp.path().string(), parent));
  ASSERT_TRUE(FreeBytes((temp / "not/made/yet").string(), missing));
  EXPECT_GT(missing, 0u);
  EXPECT_FALSE(std::filesystem::exists(temp / "not"));
  EXPECT_FALSE(FreeBytes("", missing));
}

TEST(RetriesSilently, ThreeErrorsPerConnectionAndOneMoreThenTheQuestion) {
  for (int32_t parts : {0, 1, 2, 8}) {
    int silent = 0;
    for (int64_t before = 0; RetriesSilently(before, parts); ++before) ++silent;
    EXPECT_EQ(silent, 3 * parts + 1) << parts << " connections";
  }
}

}  // namespace
}  // namespace vellarena
