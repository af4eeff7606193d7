// Deployment values: the base URLs of every endpoint kind, the HTTP-DNS service, the
// analytics receiver and the trust settings. Compiled defaults come from CMake cache
// variables; environment variables override them at run time (see README).
// Tokens and keys are settings: never log or show them.
#pragma once

#include <string>

namespace vellarena {

struct Deployment {
  // Endpoint kinds (scheme and host, no trailing "/").
  std::string cdnHost;
  std::string gamePackageHost;
  std::string domesticUpdate;
  std::string eduUpdate;
  std::string editorUpdate;
  std::string overseasUpdate;
  std::string overseasManifest;
  std::string editorMap;
  std::string editorMapTest;
  std::string matchMap;
  std::string overseasMap;
  std::string overseasMapTest;
  std::string eduMap;
  std::string message;

  // HTTP-DNS: service address (host or host:port), directory host, access token.
  std::string httpDnsAddress;
  std::string httpDnsDirectoryHost;
  std::string httpDnsToken;

  // Analytics receiver (a host with an optional ":port" for plain HTTP, or an https://
  // URL), statistics application key, upload key (32 hexadecimal digits: AES-128), and
  // whether analytics may run at all (off with DO_NOT_TRACK=1 or --no-analytics).
  std::string analyticsHost;
  std::string analyticsKey;
  std::string analyticsAesKey;
  bool analyticsEnabled = true;

  // The user agreement page that the window's link opens in the system browser.
  std::string agreementUrl;

  // Extra PEM bundle of trusted CAs, added to the system store. Empty: none.
  std::string caBundle;

  // Limits of the ranged downloader's transfers, in seconds. Tests shorten them.
  long connectTimeoutSeconds = 15;
  long lowSpeedTimeSeconds = 30;

  // Compiled defaults only.
  static Deployment Compiled();
  // Compiled defaults with the environment overrides applied.
  static Deployment FromEnvironment();
  // Points every endpoint kind and the analytics receiver at one base URL (a local
  // mirror serves all paths).
  void UseMirror(const std::string& baseUrl);
};

// The process-wide values: built from the environment on first use.
Deployment GetDeployment();
// Replaces the process-wide values (tools and tests).
void SetDeployment(const Deployment& deployment);

}  // namespace vellarena
