// Shared fixture of the metadata tests: an HTTPS server on 127.0.0.2 that every endpoint
// kind, the HTTP-DNS service and its directory point at; fresh analytics and HTTP-DNS
// state for every test. 127.0.0.1 stays closed on the server's port, so a URL naming
// "localhost" with that port is unreachable until a pinned retry sends it to 127.0.0.2.
#pragma once

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "config/deployment.h"
#include "install/install_man.h"
#include "net/fetch.h"
#include "support/https_server.h"
#include "support/null_engine.h"

namespace vellarena::testing {

inline std::string Base64(const std::string& text) {
  std::string encoded;
  CryptoPP::StringSource source(
      text, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
  return encoded;
}

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(HttpsServer::Options{.address = "127.0.0.2"}) {}

  void SetUp() override {
    saved_ = GetDeployment();
    SetDeployment(DeploymentFor(server_));
    ResetHttpDnsStateForTesting();
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
  }

  void TearDown() override {
    SetDeployment(saved_);
    ResetHttpDnsStateForTesting();
    ResetAnalyticsForTesting();
  }

  // Names of the events recorded so far, the launch event left out.
  static std::vector<std::string> Events() {
    std::vector<std::string> names;
    for (const RecordedEvent& event : RecordedEvents()) {
      if (event.name != "da_launch") names.push_back(event.name);
    }
    return names;
  }

  static std::unique_ptr<InstallMan> MakeMan(const std::string& channel,
                                             std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), "vellarena-setup");
    return std::make_unique<InstallMan>(NullEngineOptions(std::move(arguments), channel));
  }

  // "https://localhost:<port>": the server's port on an address where nothing listens.
  std::string UnreachableBase() const { return server_.BaseUrl("localhost"); }

  // A good HTTP-DNS answer.
  static std::string Answer(const std::string& domain, const std::string& addrs) {
    return R"({"domain":")" + domain + R"(","addrs":)" + addrs + R"(,"ttl":60})";
  }

  HttpsServer server_;
  Deployment saved_;
};

}  // namespace vellarena::testing
