/*
 * Tests the installer's command-line handling. ParseOptions maps long and short options to fields,
 * and ParseOwnFileName takes a map identifier or a download name from the executable's file name
 * according to the channel. BuildLaunchRequest forms what is handed to the launched client.
 * InstallMan parses the command line once, starts analytics with the version, channel and key, and
 * picks the manifest URLs. Tests that change the deployment or analytics state restore it at their
 * end.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "install/install_man.h"
#include "support/null_engine.h"

namespace vellarena {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, OptionTable) {
  struct Case {
    Args args;
    CommandLineOptions want;
  };
  // -l, -c, -j, -s and -a are the short forms of channel, cfg, json, setup and api; unknown
  // options and loose words are ignored.
  const Case cases[] = {
      {{"prog"}, {}},
      {{"prog", "--channel", "abc"}, {.channel = "abc"}},
      {{"prog", "-l", "abc"}, {.channel = "abc"}},
      {{"prog", "--cfg=https://h/c.json"}, {.cfg = "https://h/c.json"}},
      {{"prog", "-j", "https://h/j", "-c", "https://h/c"},
       {.cfg = "https://h/c", .json = "https://h/j"}},
      {{"prog", "--unknown", "x", "-s", "C:\\a@1.exe", "loose"}, {.setup = "C:\\a@1.exe"}},
      // An option without its value counts as absent; the others stay.
      {{"prog", "--channel", "abc", "-a"}, {.channel = "abc"}},
      {{"prog", "--api"}, {}},
      // "--" ends option parsing.
      {{"prog", "--", "--channel", "abc"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLineOptions got = ParseOptions(c.args);
    EXPECT_EQ(got.cfg, c.want.cfg);
    EXPECT_EQ(got.json, c.want.json);
    EXPECT_EQ(got.api, c.want.api);
    EXPECT_EQ(got.channel, c.want.channel);
    EXPECT_EQ(got.setup, c.want.setup);
  }
}

TEST(CommandLine, OwnFileName) {
  struct Case {
    const char* channel;
    const char* path;
    const char* mapId;
    const char* downloadName;
  };
  // For dz, the identifier follows the "@" in the file name, without the ".exe" or a copy suffix
  // such as " (1)", and is lower-cased ("ABC" becomes "abc"). For edu and prod, the download name
  // is what precedes "_Setup", in any case.
  const Case cases[] = {
      {"dz", "vellarena_setup@123456 (1).exe", "123456", "keep"},
      {"dz", "C:\\Downloads\\Vellarena_Setup@ABC.exe", "abc", "keep"},
      {"dz", "/home/u/Downloads/x@77(2).exe", "77", "keep"},
      {"dz", "/home/u/a@b/vellarena_setup.exe", "keep", "keep"},  // "@" only in a folder
      {"dz", "vellarena_setup.exe", "keep", "keep"},
      {"dz", "@1", "", "keep"},  // shorter than the extension: an empty identifier
      {"edu", "D:\\x\\MyMap_Setup.exe", "keep", "MyMap"},
      {"prod", "/tmp/Other_setup.EXE", "keep", "Other"},
      {"edu", "D:\\x\\MyMap.exe", "keep", "keep"},
      {"uat", "a@5.exe", "keep", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.path);
    // "keep" shows which outputs the parser leaves untouched.
    std::string mapId = "keep", downloadName = "keep";
    ParseOwnFileName(Variant::FromChannel(c.channel), c.path, mapId, downloadName);
    EXPECT_EQ(mapId, c.mapId);
    EXPECT_EQ(downloadName, c.downloadName);
  }
}

TEST(CommandLine, LaunchRequest) {
  const Variant dz = Variant::FromChannel("dz");
  // An empty map identifier gives no request; the two flags choose between the indiegame and
  // viewmap forms.
  EXPECT_EQ(BuildLaunchRequest(dz, "", true, false), "");
  EXPECT_EQ(BuildLaunchRequest(dz, "42", true, false), "vellarena://indiegame?Z2FtZWlkPTQy");
  EXPECT_EQ(BuildLaunchRequest(dz, "42", false, true),
            "vellarena://viewmap?Z2FtZXR5cGU9cTcmZG93bmxvYWQ9MSZtYXBpZD00Mg==");
  EXPECT_EQ(BuildLaunchRequest(dz, "42", false, false),
            "vellarena://viewmap?Z2FtZXR5cGU9em9yM2lybyZkb3dubG9hZD0xJm1hcGlkPTQy");
  // The q7 channel gets a command-line argument instead of a URL.
  EXPECT_EQ(BuildLaunchRequest(Variant::FromChannel("q7"), "42", true, true), "--customgame=42");
}

// Builds InstallMan options on a null engine, on the dz channel unless one is given.
InstallMan::Options ManagerOptions(Args args, const char* channel = "dz") {
  return testing::NullEngineOptions(std::move(args), channel);
}

TEST(CommandLine, ParsedOnceAndStartsAnalytics) {
  struct Case {
    Args args;
    const char* channel;
    const char* statisticsChannel;
    const char* mapId;
    const char* downloadName;
  };
  const Case cases[] = {
      {{"prog"}, "dz", "official", "", ""},
      {{"prog", "--channel", "abc", "--setup", "C:\\Downloads\\Vellarena_Setup@ABC.exe"},
       "dz",
       "abc",
       "abc",
       ""},
      {{"prog", "-s", "D:\\x\\MyMap_Setup.exe"}, "edu", "official", "", "MyMap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Clears the analytics state, so each case's launch info comes from its own parse.
    ResetAnalyticsForTesting();
    InstallMan man(ManagerOptions(c.args, c.channel));
    man.ParseCommandLine();
    const std::string firstMapId = man.mapId;
    // The second ParseCommandLine changes nothing, so the altered value survives.
    man.mapId = "changed";
    man.ParseCommandLine();
    EXPECT_EQ(man.mapId, "changed");
    EXPECT_EQ(firstMapId, c.mapId);
    EXPECT_EQ(man.downloadName, c.downloadName);
    EXPECT_EQ(man.channelData, c.args.size() > 2 && c.args[1] == "--channel" ? "abc" : "");
    const LaunchInfo launch = AnalyticsLaunchInfo();
    EXPECT_EQ(launch.version, "1.0.8");
    // Without --channel, analytics reports "official".
    EXPECT_EQ(launch.channel, c.statisticsChannel);
    EXPECT_EQ(launch.key, GetDeployment().analyticsKey);
  }
  ResetAnalyticsForTesting();
}

TEST(CommandLine, ManifestUrlPrefersJsonThenCfgAndNeverForThePatchList) {
  Deployment d = Deployment::Compiled();
  // Default manifest URLs point at the test mirror.
  d.UseMirror("https://mirror.test");
  SetDeployment(d);
  struct Case {
    Args args;
    const char* channel;
    const char* platform;
    const char* patchList;
  };
  const Case cases[] = {
      {{"p"},
       "dz",
       "https://mirror.test/4/pf/ver/latest_platform_installer.json",
       "https://mirror.test/pl/up1_patchlist_produp5"},
      {{"p", "--cfg", "https://c/x"},
       "dz",
       "https://c/x",
       "https://mirror.test/pl/up1_patchlist_produp5"},
      {{"p", "--cfg", "https://c/x", "--json", "https://j/y"},
       "dz",
       "https://j/y",
       "https://mirror.test/pl/up1_patchlist_produp5"},
      {{"p"}, "DZ", "", ""},
      {{"p"}, "q7", "", "https://mirror.test/pl/up1_patchlist_produp5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + c.channel);
    InstallMan man(ManagerOptions(c.args, c.channel));
    // For the platform manifest, --json wins over --cfg, which wins over the default; the patch
    // list ignores both. The upper-case "DZ" gets neither URL, and q7 gets no platform URL.
    EXPECT_EQ(man.GetManifestUrl(true), c.platform);
    EXPECT_EQ(man.GetManifestUrl(false), c.patchList);
    EXPECT_EQ(man.channel, c.channel);
  }
  // Restores the process-wide deployment for later tests.
  SetDeployment(Deployment::FromEnvironment());
  ResetAnalyticsForTesting();
}

}  // namespace
}  // namespace vellarena
