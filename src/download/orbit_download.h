// The outside-SDK engine: hands each download to the SDK library as one JSON request and
// turns the SDK's JSON notifications back into engine reports. The SDK writes the file
// itself; this engine never renames or checks files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/variant.h"
#include "download/download.h"
#include "download/orbit_sdk.h"

namespace vellarena {

// The process-wide SDK instance of the library at `path`, loaded on first use and kept
// for the process's life; null when the library cannot be loaded or has no instance.
OrbitSdk::IOrbitDownloadInterface* LoadOrbitSdk(const std::string& path);

// The download request: every value a string, members in byte order of their names.
// "oversea" and "projectid" follow the variant of `channel`; "threadnum" is "5" above
// 1 GiB, else "3"; an empty md5 is sent as "NotMD5".
std::string BuildOrbitRequest(const std::string& channel, const std::string& url,
                              const std::string& savePath, uint64_t size, const std::string& md5,
                              uint32_t downloadId);
inline constexpr char kOrbitQueueClear[] = R"({"methodId":"downloadqueueclear"})";
inline constexpr char kOrbitCancel[] = R"({"methodId":"downloadcancel"})";

// True for the event file names that mark a request's progress rather than a file.
bool IsOrbitLifecycleMarker(const std::string& fileName);

class COrbitDownload;

// Receives the SDK's notifications for one engine. Texts that are not JSON objects are
// ignored, and nothing is thrown back into the SDK.
class COrbitListener final : public OrbitSdk::IOrbitDownloadListener {
 public:
  explicit COrbitListener(COrbitDownload* owner) : owner_(owner) {}
  void OnProgress(const char* json) override;
  void OnEvent(const char* json, void* reserved) override;

 private:
  COrbitDownload* owner_;
};

class COrbitDownload : public IDownload {
 public:
  struct Options {
    // The SDK library; empty: "libOrbitSdk.so" in the program's folder.
    std::string library;
    std::string channel = kBuildChannel;  // the build variant's channel name
  };

  COrbitDownload(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback);
  COrbitDownload(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback,
                 Options options);
  // Clears the SDK's queue, cancels, and unregisters the listener.
  ~COrbitDownload() override;
  COrbitDownload(const COrbitDownload&) = delete;
  COrbitDownload& operator=(const COrbitDownload&) = delete;

  // Stops any previous download and sends a request with a new "downloadid". Without
  // a usable SDK library it reports OnSwitchEngine at once.
  void Start(const std::string& url, const std::string& savePath, uint64_t size,
             const std::string& md5) override;
  void Stop() override;
  // true: Start again with all four stored arguments; false: nothing.
  void Resume(bool retry) override;
  int32_t ConnectionCount() override { return 0; }

  // The SDK reported the file finished.
  void OnSdkFinished();
  bool completed() const { return completed_.load(); }
  // The "downloadid" of the last request sent.
  uint32_t downloadId() {
    std::lock_guard lock(mutex_);
    return lastDownloadId_;
  }

 private:
  friend class COrbitListener;
  std::string SavePath();

  IDownloadCallBack* callback_;
  IDownloadStateCallBack* stateCallback_;
  OrbitSdk::IOrbitDownloadInterface* sdk_ = nullptr;
  std::unique_ptr<COrbitListener> listener_;
  Options options_;
  std::mutex mutex_;  // guards the stored arguments, which notifications read
  std::string url_;
  std::string savePath_;
  uint64_t size_ = 0;
  std::atomic<bool> completed_{false};
  std::string md5_;
  uint32_t lastDownloadId_ = 0;
};

}  // namespace vellarena
