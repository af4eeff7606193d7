/*
 * Checks the rules a Variant derives from its channel name, the flags of the compiled build, and
 * the environment table built from a deployment. Each kCases row gives a channel with every
 * expected answer. The test compares the variant's seven flags and derived values, then checks
 * separately whether the case-sensitive table lookup finds a row.
 */
#include "config/variant.h"

#include <gtest/gtest.h>

#include "server/environment.h"

namespace vellarena {
namespace {

// Expected outcomes for one channel. flag indexes the array built in the test, in the order dz,
// edu, prod, prodna, prodnauat, q7, q7uat.
struct VariantCase {
  const char* channel;
  int flag;  // index of the one true flag, -1 for none
  const char* uiLanguage;
  const char* productName;
  const char* defaultFolder;
  const char* setupLanguage;
  bool gameSelected;
  const char* fixedBigVersion;
  bool mapIdFromFileName;
  bool maintainsAutorun;
  bool hasEnvironmentRow;
};

const VariantCase kCases[] = {
    {"dz", 0, "en", "vellarena", "vellarena", "1033", false, "", true, false, true},
    {"edu", 1, "zh", "Torvex Platform Edu", "Torvex Preview", "2052", true, "", false, true, true},
    {"prod", 2, "en", "Stormhold", "Stormhold", "0", true, "", false, true, true},
    {"prodna", 3, "en", "Torvex Platform", "Torvex Preview", "1033", true, "", false, true, true},
    {"prodnauat", 4, "en", "Torvex Platform", "Torvex Preview", "1033", true, "", false, true,
     true},
    {"q7", 5, "en", "", "Torvex Preview", "1033", true, "1.0", false, false, true},
    {"q7uat", 6, "en", "Stormhold预览版", "Stormhold Preview", "0", true, "", false, true, true},
    // Outside the list: no flag, the "all others" branch, but an environment row.
    {"uat", -1, "en", "Torvex Platform", "Torvex Preview", "1033", true, "", false, true, true},
    {"map", -1, "en", "Torvex Platform", "Torvex Preview", "1033", true, "", false, true, true},
    // Flags ignore letter case; the environment row lookup does not.
    {"DZ", 0, "en", "vellarena", "vellarena", "1033", false, "", true, false, false},
};

TEST(Variant, RulesForEveryChannel) {
  const auto table = EnvironmentTable(Deployment::Compiled());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.channel);
    const Variant v = Variant::FromChannel(c.channel);
    const bool flags[] = {v.isDz, v.isEdu, v.isProd, v.isProdNa, v.isProdNaUat, v.isQ7, v.isQ7Uat};
    // Only the flag at c.flag may be true. With flag -1 no index matches, so all seven must be
    // false.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(flags[i], i == c.flag) << "flag " << i;
    EXPECT_EQ(v.UiLanguage(), c.uiLanguage);
    EXPECT_EQ(v.ProductName(), c.productName);
    EXPECT_EQ(v.DefaultFolderName(), c.defaultFolder);
    EXPECT_EQ(v.SetupLanguage(), c.setupLanguage);
    EXPECT_EQ(v.GamePackageSelectedByDefault(), c.gameSelected);
    EXPECT_EQ(v.FixedBigVersion(), c.fixedBigVersion);
    EXPECT_EQ(v.FileNameCarriesMapId(), c.mapIdFromFileName);
    EXPECT_EQ(v.MaintainsAutorunOnLaunch(), c.maintainsAutorun);
    // A lookup miss is seen as an empty name. "DZ" misses because the lookup matches letter case,
    // even though its flags match dz.
    EXPECT_EQ(FindEnvironmentRow(table, c.channel).name.empty(), !c.hasEnvironmentRow);
  }
}

TEST(Variant, BuildFlagsFollowTheCompiledChannel) {
  const Variant& v = BuildVariant();
  EXPECT_EQ(v.channel, kBuildChannel);
  EXPECT_EQ(v.isDz, kIsDz);
  EXPECT_EQ(v.isEdu, kIsEdu);
  EXPECT_EQ(v.isQ7, kIsQ7);
  // At most one channel flag may be set for the build. A channel outside the list sets none, so
  // the sum may be zero.
  EXPECT_LE(kIsDz + kIsEdu + kIsProd + kIsProdNa + kIsProdNaUat + kIsQ7 + kIsQ7Uat, 1);
}

TEST(EnvironmentTable, NineRowsAndExactLookup) {
  Deployment d = Deployment::Compiled();
  // With a mirror set, the URLs below are predictable: each starts with the mirror address without
  // its trailing slash.
  d.UseMirror("https://127.0.0.1:8443/");
  const auto table = EnvironmentTable(d);
  ASSERT_EQ(table.size(), 9u);
  const char* names[] = {"uat", "q7uat", "map", "prodna", "prodnauat", "prod", "edu", "dz", "q7"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(table[i].name, names[i]);

  const auto& dz = FindEnvironmentRow(table, "dz");
  EXPECT_EQ(dz.installerManifestUrl,
            "https://127.0.0.1:8443/4/pf/ver/latest_platform_installer.json");
  EXPECT_EQ(dz.patchListUrl, "https://127.0.0.1:8443/pl/up1_patchlist_produp5");
  EXPECT_EQ(dz.mapApiBase, "https://127.0.0.1:8443/message/v1/installer/background?mapId=");
  const auto& q7 = FindEnvironmentRow(table, "q7");
  // q7 keeps empty installer and map addresses even when a mirror is set.
  EXPECT_EQ(q7.installerManifestUrl, "");
  EXPECT_EQ(q7.mapApiBase, "");

  // A miss returns a row with every field empty instead of failing, which the empty concatenation
  // shows.
  const auto& unknown = FindEnvironmentRow(table, "Dz");
  EXPECT_EQ(unknown.name + unknown.installerManifestUrl + unknown.patchListUrl + unknown.mapApiBase,
            "");
}

}  // namespace
}  // namespace vellarena
