// The mirror's analytics receiver: POST /receiver takes an encrypted, gzipped batch,
// checks the hashed application key, decrypts it and appends its record lines to the
// analytics file. `vellarena-mirror analytics FILE` prints such a file readably.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vellarena::mirror {

struct ReceiverOptions {
  std::filesystem::path file;  // record lines are appended here
  bool down = false;           // answer every upload with 500, as a receiver that is down
  std::string appKey;          // the application key whose SHA-1 the uploads must carry
  std::string aesKeyHex;       // 32 hexadecimal digits
};

// The batch text of one upload (AES-128-ECB with block padding around a gzip member);
// nothing when the body is not one.
std::optional<std::string> DecodeUpload(const std::string& body, const std::string& aesKeyHex);

class Receiver {
 public:
  explicit Receiver(ReceiverOptions options);
  void Handle(const httplib::Request& request, httplib::Response& response);

  // httplib inflates a body sent with "Content-Encoding: gzip" before any handler sees
  // it, which fails for an encrypted upload. Called before routing, this moves the header
  // of a receiver request aside (as "X-Content-Encoding") so the body stays as sent.
  static void KeepBodyAsSent(const httplib::Request& request);

 private:
  ReceiverOptions options_;
  std::string hashedKey_;
  std::mutex mutex_;
};

// Prints the sessions and events of an analytics file; false when a line is not a record.
bool PrintAnalytics(std::istream& in, std::ostream& out);

}  // namespace vellarena::mirror
