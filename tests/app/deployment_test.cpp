/*
 * Checks how deployment settings are read from environment variables. A mirror address replaces
 * every endpoint host, while the message, CA bundle and DNS token variables set their own fields.
 * A second test checks that the compiled token has eight letters or digits.
 */
#include "config/deployment.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vellarena {
namespace {

TEST(Deployment, MirrorSetsEveryEndpointAndSpecificOverridesWin) {
  setenv("VELLARENA_MIRROR", "https://127.0.0.1:9000/", 1);
  setenv("VELLARENA_MESSAGE", "https://messages.test", 1);
  setenv("VELLARENA_CA_BUNDLE", "/tmp/ca.pem", 1);
  setenv("VELLARENA_HTTPDNS_TOKEN", "Ab12Cd34", 1);
  // FromEnvironment reads the variables once into d, so unsetting them right away still leaves d
  // complete and keeps them from reaching other tests in this process.
  const Deployment d = Deployment::FromEnvironment();
  unsetenv("VELLARENA_MIRROR");
  unsetenv("VELLARENA_MESSAGE");
  unsetenv("VELLARENA_CA_BUNDLE");
  unsetenv("VELLARENA_HTTPDNS_TOKEN");

  for (const std::string* kind :
       {&d.cdnHost, &d.gamePackageHost, &d.domesticUpdate, &d.eduUpdate, &d.editorUpdate,
        &d.overseasUpdate, &d.overseasManifest, &d.editorMap, &d.editorMapTest, &d.matchMap,
        &d.overseasMap, &d.overseasMapTest, &d.eduMap}) {
    // The mirror was given with a trailing slash, and each endpoint holds it without one.
    EXPECT_EQ(*kind, "https://127.0.0.1:9000");
  }
  EXPECT_EQ(d.message, "https://messages.test");
  EXPECT_EQ(d.caBundle, "/tmp/ca.pem");
  EXPECT_EQ(d.httpDnsToken, "Ab12Cd34");
  // The user agreement is a page for people, not an endpoint: no mirror serves it.
  EXPECT_EQ(d.agreementUrl, Deployment::Compiled().agreementUrl);
  // None of the variables set above touch the timeouts, so they stay at 15 and 30 seconds.
  EXPECT_EQ(d.connectTimeoutSeconds, 15);
  EXPECT_EQ(d.lowSpeedTimeSeconds, 30);
}

TEST(Deployment, CompiledTokenHasTheServiceForm) {
  const std::string token = Deployment::Compiled().httpDnsToken;
  ASSERT_EQ(token.size(), 8u);
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
}

}  // namespace
}  // namespace vellarena
