// The analytics settings: receiver, keys and the ways to turn analytics off.
#include <cstdlib>

#include <gtest/gtest.h>

#include "analytics/batch.h"
#include "app/console_frontend.h"
#include "config/deployment.h"

namespace vellarena {
namespace {

// Only "1" and "true" turn analytics off; "0", an empty value and no variable all leave it on.
TEST(AnalyticsSettings, DoNotTrackTurnsAnalyticsOff) {
  const struct {
    const char* value;  // null: unset
    bool enabled;
  } cases[] = {{nullptr, true}, {"1", false}, {"true", false}, {"0", true}, {"", true}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("DO_NOT_TRACK", c.value, 1);
    } else {
      unsetenv("DO_NOT_TRACK");
    }
    EXPECT_EQ(Deployment::FromEnvironment().analyticsEnabled, c.enabled)
        << (c.value ? c.value : "unset");
  }
  unsetenv("DO_NOT_TRACK");
  // The command-line flag is the other way to turn analytics off.
  EXPECT_TRUE(
      ParseConsoleOptions({"vellarena-setup", "--unattended", "--no-analytics"}).noAnalytics);
  EXPECT_FALSE(ParseConsoleOptions({"vellarena-setup", "--unattended"}).noAnalytics);
}

TEST(AnalyticsSettings, MirrorReceivesUploadsUnlessTheReceiverIsSetAndKeysOverride) {
  // The compiled-in AES key must be usable.
  EXPECT_TRUE(CDaEncryptor(Deployment::Compiled().analyticsAesKey).usable());
  setenv("VELLARENA_MIRROR", "https://127.0.0.1:9000/", 1);
  EXPECT_EQ(Deployment::FromEnvironment().analyticsHost, "https://127.0.0.1:9000");
  // An explicit host and key take precedence over the mirror.
  setenv("VELLARENA_ANALYTICS_HOST", "127.0.0.1:8080", 1);
  setenv("VELLARENA_ANALYTICS_AES_KEY", "00112233445566778899AABBCCDDEEFF", 1);
  const Deployment d = Deployment::FromEnvironment();
  // Cleared right after reading, so later tests start from a clean environment.
  unsetenv("VELLARENA_MIRROR");
  unsetenv("VELLARENA_ANALYTICS_HOST");
  unsetenv("VELLARENA_ANALYTICS_AES_KEY");
  EXPECT_EQ(d.analyticsHost, "127.0.0.1:8080");
  EXPECT_EQ(d.analyticsAesKey, "00112233445566778899AABBCCDDEEFF");
}

}  // namespace
}  // namespace vellarena
