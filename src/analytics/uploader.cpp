/*
 * Builds the receiver URL from a setting and posts one payload through a libcurl multi handle, so
 * that Abort on another thread can wake and end the transfer. The transfer loop calls perform,
 * checks the abort flag, then polls for up to one second. Time limits come from the normal or
 * exiting step limit, and the answer body is kept only up to 256 bytes. The result is 0, a libcurl
 * code, an HTTP status, or -1.
 */
#include "analytics/uploader.h"

#include <cctype>
#include <memory>

#include "net/curl_util.h"

namespace vellarena {
namespace {

constexpr std::size_t kMaxAnswer = 256;
constexpr char kSuccessBody[] = R"({"code":200})";

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

size_t KeepAnswer(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  // Handling fewer bytes than libcurl offers makes it fail the transfer with a write error, so any
  // body longer than 256 bytes ends the upload as a failure.
  if (body->size() + size * count > kMaxAnswer) return 0;  // not the receiver's answer
  body->append(data, size * count);
  return size * count;
}

// Accepts letters, digits and the characters . - : [ ], which covers forms such as "host:8080" or
// "[::1]:80"; an empty string, slashes or spaces are rejected.
bool HostPortForm(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' &&
        c != '[' && c != ']') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string CDaUploader::ReceiverUrl(const std::string& receiver) {
  std::string base;
  if (receiver.starts_with("https://") || receiver.starts_with("http://")) {
    base = receiver;
    while (base.size() > 8 && base.back() == '/') base.pop_back();
  } else if (HostPortForm(receiver)) {
    base = "http://" + receiver;
  } else {
    return "";
  }
  // Parsing through libcurl's URL API rejects a malformed base, and reading the URL back gives
  // libcurl's normalized form.
  CurlUrl url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, (base + "/receiver").c_str(), 0) != CURLUE_OK) {
    return "";
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "";
  CurlText owned(text);
  return owned.get();
}

CDaUploader::CDaUploader(const std::string& receiver) : m_strUrl(ReceiverUrl(receiver)) {}

void CDaUploader::Abort() {
  std::lock_guard lock(m_abortLock);
  m_bAborted = true;
  if (m_active) curl_multi_wakeup(m_active);
}

int CDaUploader::Upload(const std::string& payload, int32_t lastUploadTime) {
  if (m_strUrl.empty()) return -1;
  CurlEasy easy = NewCurlEasy();
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return -1;
  // The limit is read once per upload, so SetExiting affects only uploads that start after it.
  const long limit = static_cast<long>((m_bExiting ? m_exitingLimit : m_limit).count());
  CurlList headers;
  const std::string lines[] = {
      "x-upload-time: " + std::to_string(lastUploadTime),
      "Content-Type: application/x-gzip",
      "Content-Encoding: gzip",
      "Content-Length:" + std::to_string(payload.size()),
      "SDK-Ver:" + m_strSdkVersion,
      "Hashed-APPKEY:" + m_strHashedKey,
      "Accept:",  // libcurl's own additions, which the receiver does not expect
      "Expect:",
  };
  for (const auto& line : lines) {
    if (!CurlListAppend(headers, line)) return -1;
  }
  std::string answer;
  CURL* curl = easy.get();
  CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, m_strUrl.c_str());
  auto set = [&code, curl](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  set(CURLOPT_POSTFIELDS, payload.data());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_USERAGENT, "User-Agent");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);  // an unfinished name lookup never holds up the end
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // WinHTTP's four limits: name resolution and connection, then sending and receiving as
  // stalls, and their sum for the whole exchange.
  set(CURLOPT_CONNECTTIMEOUT_MS, 2 * limit);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, std::max(1L, limit / 1000));
  set(CURLOPT_TIMEOUT_MS, 4 * limit);
  set(CURLOPT_WRITEFUNCTION, &KeepAnswer);
  set(CURLOPT_WRITEDATA, &answer);
  if (code == CURLE_OK && m_strUrl.starts_with("https://")) code = ApplyTls(curl);
  if (code != CURLE_OK) return static_cast<int>(code);
  if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return -1;

  {
    // The flag is checked under the same lock that publishes m_active, so an Abort either finds
    // m_active and wakes the poll, or sets the flag before this check sees it.
    std::lock_guard lock(m_abortLock);
    if (m_bAborted) {
      curl_multi_remove_handle(multi.get(), curl);
      return static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
    }
    m_active = multi.get();
  }
  int running = 1;
  bool aborted = false;
  while (running) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (!running) break;
    {
      std::lock_guard lock(m_abortLock);
      aborted = m_bAborted;
    }
    if (aborted) break;
    // Waits up to one second for activity; curl_multi_wakeup from Abort ends the wait early.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lock(m_abortLock);
    m_active = nullptr;
    aborted = aborted || m_bAborted;
  }
  int result = -1;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) result = static_cast<int>(message->data.result);
  }
  curl_multi_remove_handle(multi.get(), curl);
  // A transfer that finished before the abort was noticed keeps its own result.
  if (aborted && running) return static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
  if (result != CURLE_OK) return result == 0 ? -1 : result;

  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // A non-200 status such as 503 is returned as the number itself.
  if (status != 200) return status > 0 ? static_cast<int>(status) : -1;
  if (!type || std::string(type) != "application/json" || answer != kSuccessBody) return -1;
  return 0;
}

}  // namespace vellarena
