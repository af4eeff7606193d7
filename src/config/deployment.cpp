/*
 * Builds the process-wide Deployment in layers. Compiled defaults come from build macros, then an
 * optional mirror points every endpoint kind at one base URL, then per-value environment overrides
 * apply, so a specific variable wins over the mirror. The result is created lazily on the first
 * GetDeployment call and cached under a mutex. SetDeployment replaces it, and if SetDeployment
 * runs first the environment is never read. Callers receive copies, so a change takes effect only
 * through SetDeployment.
 */
#include "config/deployment.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "build_config.h"

namespace vellarena {
namespace {

std::mutex g_mutex;
std::optional<Deployment> g_deployment;

// Unset and empty variables are both ignored, so an empty assignment cannot blank a compiled
// value.
void Override(std::string& value, const char* variable) {
  if (const char* text = std::getenv(variable); text && *text) value = text;
}

std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Deployment Deployment::Compiled() {
  Deployment d;
  d.cdnHost = VELLARENA_DEFAULT_CDN_HOST;
  d.gamePackageHost = VELLARENA_DEFAULT_GAME_PACKAGE_HOST;
  d.domesticUpdate = VELLARENA_DEFAULT_DOMESTIC_UPDATE;
  d.eduUpdate = VELLARENA_DEFAULT_EDU_UPDATE;
  d.editorUpdate = VELLARENA_DEFAULT_EDITOR_UPDATE;
  d.overseasUpdate = VELLARENA_DEFAULT_OVERSEAS_UPDATE;
  d.overseasManifest = VELLARENA_DEFAULT_OVERSEAS_MANIFEST;
  d.editorMap = VELLARENA_DEFAULT_EDITOR_MAP;
  d.editorMapTest = VELLARENA_DEFAULT_EDITOR_MAP_TEST;
  d.matchMap = VELLARENA_DEFAULT_MATCH_MAP;
  d.overseasMap = VELLARENA_DEFAULT_OVERSEAS_MAP;
  d.overseasMapTest = VELLARENA_DEFAULT_OVERSEAS_MAP_TEST;
  d.eduMap = VELLARENA_DEFAULT_EDU_MAP;
  d.message = VELLARENA_DEFAULT_MESSAGE;
  d.httpDnsAddress = VELLARENA_DEFAULT_HTTPDNS;
  d.httpDnsDirectoryHost = VELLARENA_DEFAULT_HTTPDNS_DIRECTORY;
  d.httpDnsToken = VELLARENA_DEFAULT_HTTPDNS_TOKEN;
  d.analyticsHost = VELLARENA_DEFAULT_ANALYTICS_HOST;
  d.analyticsKey = VELLARENA_DEFAULT_ANALYTICS_KEY;
  d.analyticsAesKey = VELLARENA_DEFAULT_ANALYTICS_AES_KEY;
  d.agreementUrl = VELLARENA_DEFAULT_AGREEMENT_URL;
  return d;
}

// The mirror covers the endpoint kinds and the analytics host. It leaves the HTTP-DNS settings,
// the keys, the agreement page and the CA bundle alone. A base made only of slashes leaves the
// covered values empty.
void Deployment::UseMirror(const std::string& baseUrl) {
  const std::string base = TrimSlash(baseUrl);
  for (std::string* kind :
       {&cdnHost, &gamePackageHost, &domesticUpdate, &eduUpdate, &editorUpdate, &overseasUpdate,
        &overseasManifest, &editorMap, &editorMapTest, &matchMap, &overseasMap, &overseasMapTest,
        &eduMap, &message, &analyticsHost}) {
    *kind = base;
  }
}

Deployment Deployment::FromEnvironment() {
  Deployment d = Compiled();
  // Applied before the individual overrides so that each specific variable still wins over the
  // mirror. Those overrides are not trimmed of trailing slashes.
  if (const char* mirror = std::getenv("VELLARENA_MIRROR"); mirror && *mirror) d.UseMirror(mirror);
  Override(d.cdnHost, "VELLARENA_CDN_HOST");
  Override(d.gamePackageHost, "VELLARENA_GAME_PACKAGE_HOST");
  Override(d.domesticUpdate, "VELLARENA_DOMESTIC_UPDATE");
  Override(d.eduUpdate, "VELLARENA_EDU_UPDATE");
  Override(d.editorUpdate, "VELLARENA_EDITOR_UPDATE");
  Override(d.overseasUpdate, "VELLARENA_OVERSEAS_UPDATE");
  Override(d.overseasManifest, "VELLARENA_OVERSEAS_MANIFEST");
  Override(d.editorMap, "VELLARENA_EDITOR_MAP");
  Override(d.editorMapTest, "VELLARENA_EDITOR_MAP_TEST");
  Override(d.matchMap, "VELLARENA_MATCH_MAP");
  Override(d.overseasMap, "VELLARENA_OVERSEAS_MAP");
  Override(d.overseasMapTest, "VELLARENA_OVERSEAS_MAP_TEST");
  Override(d.eduMap, "VELLARENA_EDU_MAP");
  Override(d.message, "VELLARENA_MESSAGE");
  Override(d.httpDnsAddress, "VELLARENA_HTTPDNS");
  Override(d.httpDnsDirectoryHost, "VELLARENA_HTTPDNS_DIRECTORY");
  Override(d.httpDnsToken, "VELLARENA_HTTPDNS_TOKEN");
  Override(d.analyticsHost, "VELLARENA_ANALYTICS_HOST");
  Override(d.analyticsKey, "VELLARENA_ANALYTICS_KEY");
  Override(d.analyticsAesKey, "VELLARENA_ANALYTICS_AES_KEY");
  // Any non-empty value other than "0" disables analytics, so "false" disables it too. Nothing in
  // this function turns it back on.
  if (const char* dnt = std::getenv("DO_NOT_TRACK"); dnt && *dnt && std::string(dnt) != "0") {
    d.analyticsEnabled = false;
  }
  Override(d.agreementUrl, "VELLARENA_AGREEMENT_URL");
  // caBundle has no compiled default; only this variable sets it here.
  Override(d.caBundle, "VELLARENA_CA_BUNDLE");
  return d;
}

Deployment GetDeployment() {
  std::lock_guard lock(g_mutex);
  // Built at most once, so later changes to the environment are not seen.
  if (!g_deployment) g_deployment = Deployment::FromEnvironment();
  // Returns a copy, so a caller's edits change nothing shared until passed to SetDeployment.
  return *g_deployment;
}

void SetDeployment(const Deployment& deployment) {
  std::lock_guard lock(g_mutex);
  g_deployment = deployment;
}

}  // namespace vellarena
