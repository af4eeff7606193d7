// Development certificates, made at run time with OpenSSL: a certificate authority and
// server certificates it signs for loopback names. Used by the test servers and the
// local mirror; nothing is ever committed or read from the source tree.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vellarena::devcert {

// A certificate and its private key, both PEM texts.
struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

class Authority {
 public:
  // A new self-signed CA with a fresh P-256 key, valid from an hour ago for `days`.
  static Authority Create(const std::string& commonName, int days = 30);
  // An existing CA (for example one written by WriteFiles earlier). Throws
  // std::runtime_error when the texts are not a certificate and its key.
  static Authority FromPem(const KeyPair& pem);

  Authority(Authority&&) noexcept;
  Authority& operator=(Authority&&) noexcept;
  ~Authority();

  const KeyPair& pem() const { return pem_; }

  // A server certificate signed by this CA for "localhost" and 127.0.0.1 plus
  // `extraNames` (host names, or IPv4/IPv6 literals which become IP entries).
  KeyPair IssueServer(const std::vector<std::string>& extraNames = {}, int days = 30) const;

 private:
  struct Keys;
  explicit Authority(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
  KeyPair pem_;
};

// Writes `pair` as <dir>/<stem>.pem (certificate) and <dir>/<stem>.key (key, mode 0600).
// Throws std::runtime_error on failure.
void WriteFiles(const KeyPair& pair, const std::filesystem::path& dir, const std::string& stem);
// Writes one PEM text; throws std::runtime_error on failure.
void WriteText(const std::filesystem::path& path, const std::string& text, bool secret = false);

}  // namespace vellarena::devcert
