// libOrbitSdk.so: a download SDK behind the interface of src/download/orbit_sdk.h.
//
// One worker thread takes download requests in order. A request's file is fetched with
// "threadnum" ranged libcurl connections (TLS verified against the system CAs plus the
// PEM file in VELLARENA_CA_BUNDLE) into <filepath>.orbit.part, with its resume state in
// <filepath>.orbit; each range is retried "retry" times. Every "callback_interval"
// milliseconds a progress notification goes out; lifecycle events mark the request's
// steps, and one event for the file carries "code" 0 (done, MD5 checked unless "NotMD5")
// or an error code. "downloadcancel" ends the running download at once (its state is
// kept for the next request); "downloadqueueclear" drops the requests not yet begun.
//
// The caller should pick a folder that only its user can write; even so, the partial
// file and the state are opened without following links and used only when they are
// regular files of this user's that nobody else can write, and the state is read only
// up to its largest possible size. An address refused on the way (a redirect elsewhere
// than HTTPS, more than 10 redirects) is not retried and leaves no file.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/orbit_sdk.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Event codes of the file event.
enum Code : int {
  kDone = 0,
  kNoSize = 101,          // the server told no size
  kTransferFailed = 102,  // a range failed after its retries
  kFileFailed = 103,      // the file could not be written or renamed
  kMd5Mismatch = 104,
  kBadRequest = 105,
  kRefused = 106,  // the address, or a redirect, leads elsewhere than HTTPS
};

constexpr long kRetryPauseMs = 250;
constexpr long kMaxRedirects = 10;
constexpr int kMaxThreads = 16;
// The resume state holds the URL and at most kMaxThreads parts: larger is not ours.
constexpr size_t kMaxStateBytes = 1 << 20;

struct Job {
  std::string id;
  std::string url;
  std::string path;
  std::string md5;  // empty: no check
  int threads = 3;
  int retries = 5;
  long connectMs = 60000;
  long intervalMs = 1500;
};

struct Part {
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last byte
  std::atomic<uint64_t> done{0};
};

std::string Text(const Json& object, const char* name, const std::string& fallback = "") {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

long Number(const Json& object, const char* name, long fallback) {
  const std::string text = Text(object, name);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && end && *end == '\0' ? value : fallback;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
            : "";
}

// The system CAs and the extra bundle of the deployment, as one PEM text.
std::string TrustedCas() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  std::string pem = ReadAll(file && *file ? file : X509_get_default_cert_file());
  if (const char* extra = std::getenv("VELLARENA_CA_BUNDLE"); extra && *extra) {
    pem += "\n" + ReadAll(extra);
  }
  return pem;
}

// The MD5 of the file open at `fd`, read from its start; "" when it cannot be read.
std::string Md5Of(int fd) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An existing file at `path`, opened with `flags` when it is a regular file of this
// user's that nobody else can write: never through a link, never blocking on a FIFO.
Fd OpenOwnFile(const std::string& path, int flags, struct stat* status) {
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), status) != 0 || !S_ISREG(status->st_mode) ||
      status->st_uid != ::geteuid() || (status->st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fd();
  }
  return fd;
}

// A new file at `path`, whatever was there removed first (a link itself, not its target);
// created exclusively, so nothing planted in between is written through.
Fd CreateFile(const std::string& path, int flags, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fd();
  return Fd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

// The resume state's text, or "" when there is none of ours.
std::string ReadState(const std::string& path) {
  struct stat status {};
  const Fd fd = OpenOwnFile(path, O_RDONLY, &status);
  if (!fd.valid() || static_cast<uint64_t>(status.st_size) > kMaxStateBytes) return "";
  std::string text(kMaxStateBytes + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > kMaxStateBytes) return "";  // it grew after the size check
  text.resize(done);
  return text;
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class Sdk final : public OrbitSdk::IOrbitDownloadInterface {
 public:
  Sdk() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetListener(OrbitSdk::IOrbitDownloadListener* listener) override {
    std::unique_lock lock(listenerMutex_);  // waits for notifications in progress
    listener_ = listener;
  }

  int SendRequest(const char* text) override {
    const Json request = Json::parse(text ? text : "", nullptr, false);
    if (!request.is_object()) return kBadRequest;
    const std::string method = Text(request, "methodId");
    if (method == "downloadqueueclear") {
      {
        std::lock_guard lock(mutex_);
        queue_.clear();
      }
      Event("", "__DOWNLOAD_QUEUE_CLEAR__", kDone);
      return 0;
    }
    if (method == "downloadcancel") {
      std::unique_lock lock(mutex_);
      if (!running_) return 0;
      cancel_ = true;
      wake_.notify_all();
      // The running download ends before this returns, unless the caller is the worker
      // itself (a notification's receiver).
      if (std::this_thread::get_id() != workerId_) idle_.wait(lock, [&] { return !running_; });
      return 0;
    }
    if (method != "download") return kBadRequest;
    const auto files = request.find("downfile");
    if (files == request.end() || !files->is_array() || files->empty() ||
        !(*files)[0].is_object()) {
      return kBadRequest;
    }
    const Json& file = (*files)[0];
    Job job;
    job.id = Text(request, "downloadid");
    job.url = Text(file, "targeturl");
    job.path = Text(file, "filepath");
    job.md5 = Text(file, "md5");
    if (job.md5 == "NotMD5") job.md5.clear();
    job.threads =
        static_cast<int>(std::clamp(Number(request, "threadnum", 3), 1L, 0L + kMaxThreads));
    job.retries = static_cast<int>(std::clamp(Number(request, "retry", 5), 0L, 100L));
    job.connectMs = std::clamp(Number(request, "connect_timeout", 60000), 100L, 600000L);
    job.intervalMs = std::clamp(Number(request, "callback_interval", 1500), 10L, 60000L);
    if (job.url.empty() || job.path.empty()) return kBadRequest;
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (!worker_) {
      // Lives as long as the process, like the instance.
      worker_ = true;
      std::thread([this] { Work(); }).detach();
    }
    wake_.notify_all();
    return 0;
  }

 private:
  void Notify(const Json& message, bool progress) {
    const std::string text = message.dump();
    std::shared_lock lock(listenerMutex_);
    if (!listener_) return;
    if (progress) {
      listener_->OnProgress(text.c_str());
    } else {
      listener_->OnEvent(text.c_str(), nullptr);
    }
  }
  void Event(const std::string& id, const std::string& name, int code, const std::string& path = "",
             const std::string& error = "") {
    Notify({{"downloadid", id},
            {"sessionid", id},
            {"filename", name},
            {"filepath", path},
            {"code", code},
            {"error", error}},
           false);
  }

  void Work() {
    {
      std::lock_guard lock(mutex_);
      workerId_ = std::this_thread::get_id();
    }
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        cancel_ = false;
      }
      Run(job);
      std::lock_guard lock(mutex_);
      running_ = false;
      idle_.notify_all();
    }
  }

  bool Cancelled() {
    std::lock_guard lock(mutex_);
    return cancel_;
  }
  // Sleeps up to `ms` unless the download is cancelled; false when it was.
  bool Pause(long ms) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return cancel_; });
  }

  CURL* NewHandle(const Job& job, const std::string& cas) {
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    curl_blob blob{const_cast<char*>(cas.data()), cas.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");  // never down to plain HTTP
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, job.connectMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Sdk::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    return curl;
  }

  static bool Refused(CURLcode code) {
    return code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS;
  }

  // The file's size from a HEAD request, or 0; `refused` tells a refused address.
  uint64_t Size(const Job& job, const std::string& cas, bool& refused) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(NewHandle(job, cas), curl_easy_cleanup);
    if (!curl) return 0;
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_off_t length = -1;
    const CURLcode code = curl_easy_perform(curl.get());
    refused = Refused(code);
    if (code != CURLE_OK ||
        curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      return 0;
    }
    return length > 0 ? static_cast<uint64_t>(length) : 0;
  }

  struct Transfer {
    Sdk* sdk;
    CURL* curl;
    int fd;
    Part* part;
  };
  static size_t Receive(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    Part& part = *transfer->part;
    const uint64_t offset = part.start + part.done.load();
    // Only the asked range is written: not a whole file sent instead, nothing past the
    // part's end, nothing once cancelled.
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 206 || offset + n > part.end || transfer->sdk->Cancelled()) return 0;
    size_t written = 0;
    while (written < n) {
      const ssize_t w =
          ::pwrite(transfer->fd, data + written, n - written, static_cast<off_t>(offset + written));
      if (w <= 0) return 0;
      written += static_cast<size_t>(w);
    }
    part.done += n;
    return n;
  }
  // Aborts a transfer once the download is cancelled.
  static int Progress(void* sdk, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Sdk*>(sdk)->Cancelled() ? 1 : 0;
  }

  // Fetches one part, retrying; true when it is complete. A refused transfer is not
  // retried and sets `refused`.
  bool Fetch(const Job& job, const std::string& cas, int fd, Part& part,
             std::atomic<bool>& refused) {
    for (int attempt = 0; attempt <= job.retries; ++attempt) {
      if (Cancelled() || refused) return false;
      if (part.start + part.done.load() >= part.end) return true;
      std::unique_ptr<CURL, void (*)(CURL*)> curl(NewHandle(job, cas), curl_easy_cleanup);
      if (curl) {
        Transfer transfer{this, curl.get(), fd, &part};
        const std::string range =
            std::to_string(part.start + part.done.load()) + "-" + std::to_string(part.end - 1);
        curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Sdk::Receive);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
        long status = 0;
        const CURLcode code = curl_easy_perform(curl.get());
        if (Refused(code)) {
          refused = true;
          return false;
        }
        if (code == CURLE_OK &&
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 206 && part.start + part.done.load() >= part.end) {
          return true;
        }
      }
      if (attempt < job.retries) {
        Event(job.id, "__DOWNLOAD_RETRY__", kDone, job.path);
        if (!Pause(kRetryPauseMs)) return false;
      }
    }
    return false;
  }

  // The resume state: the URL, the size and each part's range and bytes done. Written to
  // a new file, then renamed over the old state.
  static void SaveState(const Job& job, uint64_t size,
                        const std::vector<std::unique_ptr<Part>>& parts) {
    Json list = Json::array();
    for (const auto& part : parts) {
      list.push_back({{"start", part->start}, {"end", part->end}, {"done", part->done.load()}});
    }
    const std::string text = Json{{"url", job.url}, {"size", size}, {"parts", list}}.dump();
    const std::string temporary = job.path + ".orbit.new";
    {
      const Fd out = CreateFile(temporary, O_WRONLY, 0600);
      if (!out.valid()) return;
      if (!WriteAll(out.get(), text)) {
        ::unlink(temporary.c_str());
        return;
      }
    }
    std::rename(temporary.c_str(), (job.path + ".orbit").c_str());
  }
  // The parts of the resume state when it describes this download, else none.
  static std::vector<std::unique_ptr<Part>> LoadState(const Job& job, uint64_t size) {
    std::vector<std::unique_ptr<Part>> parts;
    const Json state = Json::parse(ReadState(job.path + ".orbit"), nullptr, false);
    if (!state.is_object() || Text(state, "url") != job.url || !state.contains("size") ||
        state["size"] != size || !state.contains("parts") || !state["parts"].is_array() ||
        state["parts"].size() > kMaxThreads) {
      return parts;
    }
    uint64_t next = 0;
    for (const Json& item : state["parts"]) {
      if (!item.is_object() || !item.value("start", Json()).is_number_unsigned() ||
          !item.value("end", Json()).is_number_unsigned() ||
          !item.value("done", Json()).is_number_unsigned()) {
        return {};
      }
      auto part = std::make_unique<Part>();
      part->start = item["start"].get<uint64_t>();
      part->end = item["end"].get<uint64_t>();
      part->done = item["done"].get<uint64_t>();
      // The parts must tile the file in order.
      if (part->start != next || part->end < part->start || part->done > part->end - part->start) {
        return {};
      }
      next = part->end;
      parts.push_back(std::move(part));
    }
    if (next != size) parts.clear();
    return parts;
  }

  void Run(const Job& job) {
    Event(job.id, "__DOWNLOAD_START__", kDone, job.path);
    const std::string cas = TrustedCas();
    const std::string name = job.path.substr(job.path.find_last_of('/') + 1);
    Event(job.id, "__DOWNLOAD_REQUEST_START__", kDone, job.path);
    uint64_t size = 0;
    bool refused = false;
    for (int attempt = 0; attempt <= job.retries && size == 0 && !refused && !Cancelled();
         ++attempt) {
      size = Size(job, cas, refused);
      if (size == 0 && !refused && attempt < job.retries && !Pause(kRetryPauseMs)) break;
    }
    if (Cancelled()) return;
    if (refused) return Finish(job, name, kRefused, "the address was refused");
    if (size == 0) return Finish(job, name, kNoSize, "the server told no size");

    // The partial file continues only together with the state that describes it.
    const std::string partial = job.path + ".orbit.part";
    const std::string stateFile = job.path + ".orbit";
    std::vector<std::unique_ptr<Part>> parts = LoadState(job, size);
    Fd fd;
    if (!parts.empty()) {
      struct stat status {};
      fd = OpenOwnFile(partial, O_RDWR, &status);
      if (!fd.valid() || static_cast<uint64_t>(status.st_size) != size) {
        fd = Fd();
        parts.clear();
      }
    }
    if (parts.empty()) {
      const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(job.threads), size);
      for (uint64_t i = 0; i < n; ++i) {
        auto part = std::make_unique<Part>();
        part->start = size / n * i;
        part->end = i + 1 == n ? size : size / n * (i + 1);
        parts.push_back(std::move(part));
      }
      fd = CreateFile(partial, O_RDWR, 0644);
      if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return Finish(job, name, kFileFailed, "cannot write " + partial);
      }
    }

    std::atomic<int> pending{static_cast<int>(parts.size())};
    std::atomic<bool> failed{false};
    std::atomic<bool> refusedPart{false};
    std::vector<std::thread> threads;
    for (auto& part : parts) {
      threads.emplace_back([&, p = part.get()] {
        if (!Fetch(job, cas, fd.get(), *p, refusedPart)) failed = true;
        --pending;
        std::lock_guard lock(mutex_);
        wake_.notify_all();
      });
    }
    auto doneBytes = [&] {
      uint64_t sum = 0;
      for (const auto& part : parts) sum += part->done.load();
      return sum;
    };
    uint64_t lastBytes = doneBytes();
    auto lastTime = Clock::now();
    while (pending.load() > 0) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(job.intervalMs),
                       [&] { return pending.load() == 0; });
      }
      const uint64_t bytes = doneBytes();
      const auto now = Clock::now();
      const double seconds = std::chrono::duration<double>(now - lastTime).count();
      Notify({{"downloadid", job.id},
              {"progress", static_cast<double>(bytes) / static_cast<double>(size)},
              {"speed", seconds > 0 ? static_cast<uint64_t>((bytes - lastBytes) / seconds) : 0}},
             true);
      lastBytes = bytes;
      lastTime = now;
      SaveState(job, size, parts);
    }
    for (auto& thread : threads) thread.join();
    if (refusedPart && !Cancelled()) {
      ::unlink(partial.c_str());
      ::unlink(stateFile.c_str());
      return Finish(job, name, kRefused, "a redirect was refused");
    }
    SaveState(job, size, parts);
    if (Cancelled()) return;  // kept for the next request
    if (failed) return Finish(job, name, kTransferFailed, "the transfer failed");

    if (!job.md5.empty() && !EqualsIgnoreCase(Md5Of(fd.get()), job.md5)) {
      ::unlink(partial.c_str());
      ::unlink(stateFile.c_str());
      return Finish(job, name, kMd5Mismatch, "MD5 mismatch");
    }
    fd = Fd();
    if (std::rename(partial.c_str(), job.path.c_str()) != 0) {
      return Finish(job, name, kFileFailed, "cannot rename " + partial);
    }
    ::unlink(stateFile.c_str());
    Notify({{"downloadid", job.id}, {"progress", 1.0}, {"speed", 0}}, true);
    Finish(job, name, kDone, "");
  }

  void Finish(const Job& job, const std::string& name, int code, const std::string& error) {
    Event(job.id, name, code, job.path, error);
    Event(job.id, "__DOWNLOAD_END__", kDone, job.path);
  }

  std::shared_mutex listenerMutex_;
  OrbitSdk::IOrbitDownloadListener* listener_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;  // new requests, cancellation, a part ended
  std::condition_variable idle_;  // the running download ended
  std::deque<Job> queue_;
  bool worker_ = false;
  std::thread::id workerId_;
  bool running_ = false;
  bool cancel_ = false;
};

}  // namespace

namespace OrbitSdk {

IOrbitDownloadInterface* IOrbitDownloadInterface::getDLInst() {
  static Sdk* instance = new Sdk();  // never deleted: its worker runs until the process ends
  return instance;
}

}  // namespace OrbitSdk
