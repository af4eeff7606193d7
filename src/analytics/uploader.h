// Delivers one encrypted batch to the analytics receiver: POST "/receiver" with the six
// receiver headers. Success needs status 200, the content type "application/json" exactly
// and the body {"code":200} exactly.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <curl/curl.h>

namespace vellarena {

class CDaUploader {
 public:
  // `receiver`: a host with an optional ":port" (plain HTTP, port 80 by default), or an
  // "https://" (or "http://") base URL. Empty or unusable: every upload fails.
  explicit CDaUploader(const std::string& receiver);

  // The URL posted to; empty when the setting is unusable.
  const std::string& url() const { return m_strUrl; }

  // 0 on success, otherwise a libcurl error code, the HTTP status, or -1.
  int Upload(const std::string& payload, int32_t lastUploadTime);

  // Shorter time limits from now on (2 s instead of 5 s per step).
  void SetExiting() { m_bExiting = true; }
  // Ends a running upload at once and makes later ones fail.
  void Abort();

  std::string m_strSdkVersion;
  std::string m_strHashedKey;
  // Per-step time limit; tests lengthen it to show that only Abort ends a transfer.
  std::chrono::milliseconds m_limit{5000};
  std::chrono::milliseconds m_exitingLimit{2000};

  // The receiver URL for a setting; empty when it is unusable.
  static std::string ReceiverUrl(const std::string& receiver);

 private:
  std::string m_strUrl;
  std::atomic<bool> m_bExiting{false};
  std::mutex m_abortLock;
  bool m_bAborted = false;
  CURLM* m_active = nullptr;  // the running transfer's multi handle, under m_abortLock
};

}  // namespace vellarena
