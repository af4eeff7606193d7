/*
 * Drives a download through a runtime-loaded SDK library. Start stores its arguments under mutex_,
 * stops any earlier request and sends one compact JSON request with a fresh download id. The SDK
 * answers on its own threads through COrbitListener. Progress becomes a clamped percent and speed.
 * An error event asks for an engine switch, and a success event naming a real file calls
 * OnSdkFinished. The destructor unregisters the listener last, so no notification reaches a
 * destroyed object.
 */
#include "download/orbit_download.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "config/command_line.h"
#include "net/curl_util.h"
#include "util/debug_log.h"

namespace vellarena {
namespace {

using Json = nlohmann::json;

// Empty when the member is absent or not a string, so callers test only for emptiness.
std::string StringMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A number (or a truth value) read as an integer, a fraction truncated; `fallback` when
// absent or of another type.
int64_t IntegerMember(const Json& object, const char* name, int64_t fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  }
  // Bounds inside the int64 range keep the cast defined; 2.9 becomes 2 and -2.9 becomes -2.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (!std::isfinite(value)) return fallback;
    return static_cast<int64_t>(std::clamp(value, -9.2e18, 9.2e18));
  }
  return fallback;
}

// The text parsed as a JSON object, or nothing.
std::optional<Json> ParseObject(const char* text) {
  if (!text) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which fails the object test like
  // any non-object.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Milliseconds of the steady clock cut to 32 bits, so it wraps; Start uses it only as a floor for
// the next id.
uint32_t MonotonicTick() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string BuildOrbitRequest(const std::string& channel, const std::string& url,
                              const std::string& savePath, uint64_t size, const std::string& md5,
                              uint32_t downloadId) {
  const Variant variant = Variant::FromChannel(channel);
  const bool overseas = variant.isProdNa || variant.isProdNaUat;
  // The size only chooses threadnum: exactly 1073741824 bytes gets "3", one byte more gets "5";
  // the request's own "size" stays "0".
  Json file = {{"filepath", savePath}, {"first", ""},
               {"last", ""},           {"md5", md5.empty() ? "NotMD5" : md5},
               {"size", "0"},          {"targeturl", url}};
  // nlohmann::json keeps object members in byte order of their names.
  Json request = {
      {"callback_interval", "1500"},
      {"connect_timeout", "60000"},
      {"downfile", Json::array({file})},
      {"downloadid", std::to_string(downloadId)},
      {"isrenew", "false"},
      {"logopen", "true"},
      {"methodId", "download"},
      {"netlimit", "0"},
      {"oversea", overseas ? "1" : "0"},
      {"priority", "0"},
      {"priority_task", "false"},
      {"projectid", overseas        ? "up1na"
                    : variant.isEdu ? "up3"
                                    : "up1"},
      {"ramlimit", "33554432"},
      {"rammode", "false"},
      {"retry", "5"},
      {"threadnum", size > 1073741824ull ? "5" : "3"},
      {"type", "patch"},
      {"wifionly", "false"},
  };
  // Compact output; invalid UTF-8 in a path or address is replaced instead of throwing.
  return request.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsOrbitLifecycleMarker(const std::string& fileName) {
  static const std::set<std::string> markers = {
      "__DOWNLOAD_START__",       "__DOWNLOAD_CONFIG__", "__DOWNLOAD_END__",
      "__DOWNLOAD_LOCAL_CHECK__", "__DOWNLOAD_RETRY__",  "__DOWNLOAD_REQUEST_START__",
      "__DOWNLOAD_QUEUE_CLEAR__"};
  return markers.count(fileName) > 0;
}

void COrbitListener::OnProgress(const char* json) try {
  const auto object = ParseObject(json);
  if (!object) return;
  const std::string id = StringMember(*object, "downloadid");
  const auto progress = object->find("progress");
  const double fraction =
      progress != object->end() && progress->is_number() ? progress->get<double>() : 0.0;
  const int64_t speed = IntegerMember(*object, "speed", 0);
  if (id.empty() || !owner_->callback_) return;
  // A fraction of 0.4567 gives 45.67, reported as 45; 1.2 is capped at 100, and NaN reports 0.
  const double percent = std::isfinite(fraction) ? std::clamp(fraction * 100.0, 0.0, 100.0) : 0.0;
  // Negative speeds become 0, and values beyond 32 bits are capped before the narrowing cast.
  owner_->callback_->OnProgressPercent(
      static_cast<int32_t>(percent),
      static_cast<uint32_t>(std::clamp<int64_t>(speed, 0, std::numeric_limits<uint32_t>::max())),
      owner_->SavePath());
} catch (...) {
  // Nothing escapes into the SDK.
}

void COrbitListener::OnEvent(const char* json, void*) try {
  const auto object = ParseObject(json);
  if (!object) return;
  const std::string id = StringMember(*object, "downloadid");
  // A missing code defaults to 11, so such an event is handled as an error; only 0 and -1 count as
  // success.
  const int64_t code = IntegerMember(*object, "code", 11);
  const std::string fileName = StringMember(*object, "filename");
  if (id.empty()) return;
  if (code != 0 && code != -1) {
    DebugLog("SDK: error " + std::to_string(code) + " " + StringMember(*object, "error"));
    owner_->completed_.exchange(false);
    if (owner_->callback_ && owner_->stateCallback_) owner_->stateCallback_->OnSwitchEngine();
    return;
  }
  // {"code":0,"filename":"__DOWNLOAD_END__"} does nothing; {"code":0,"filename":"game.zip"}
  // reports the file finished.
  if (!IsOrbitLifecycleMarker(fileName)) owner_->OnSdkFinished();
} catch (...) {
  // Nothing escapes into the SDK.
}

COrbitDownload::COrbitDownload(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback)
    : COrbitDownload(callback, stateCallback, Options{}) {}

COrbitDownload::COrbitDownload(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback,
                               Options options)
    : callback_(callback),
      stateCallback_(stateCallback),
      listener_(std::make_unique<COrbitListener>(this)),
      options_(std::move(options)) {
  if (options_.library.empty()) {
    options_.library = (EngineFolder(GetArgumentList()) / "libOrbitSdk.so").string();
  }
  // LoadOrbitSdk caches one instance per path; the listener is registered only when an instance
  // was loaded.
  sdk_ = LoadOrbitSdk(options_.library);
  if (sdk_) sdk_->SetListener(listener_.get());
}

COrbitDownload::~COrbitDownload() {
  if (!sdk_) return;
  // SetListener(nullptr) comes last and returns only once no notification still runs, so none
  // reaches listener_ or this object after they are destroyed.
  sdk_->SendRequest(kOrbitQueueClear);
  sdk_->SendRequest(kOrbitCancel);
  sdk_->SetListener(nullptr);
}

void COrbitDownload::Start(const std::string& url, const std::string& savePath, uint64_t size,
                           const std::string& md5) {
  Stop();
  std::string request;
  {
    std::lock_guard lock(mutex_);
    // Stored before the checks below, so a Resume(true) after a refusal or a missing library
    // replays the same arguments.
    url_ = url;
    savePath_ = savePath;
    size_ = size;
    md5_ = md5;
    // A fresh request always carries a new identifier, even within one millisecond.
    lastDownloadId_ = std::max(MonotonicTick(), lastDownloadId_ + 1);
    // With a last id of 5000 and a tick of 5000, the new id is 5001.
    request = BuildOrbitRequest(options_.channel, url, savePath, size, md5, lastDownloadId_);
  }
  completed_.exchange(false);
  if (!sdk_) {
    DebugLog("SDK: cannot load " + options_.library);
    if (callback_ && stateCallback_) stateCallback_->OnSwitchEngine();
    return;
  }
  // The library may speak more protocols than the installer allows; no engine may
  // fetch a refused address.
  if (const std::string refusal = UrlRefusal(url); !refusal.empty()) {
    DebugLog("SDK: " + refusal);
    if (callback_ && stateCallback_) stateCallback_->OnRefused(refusal);
    return;
  }
  DebugLog("SDK request: " + request);
  sdk_->SendRequest(request.c_str());
}

void COrbitDownload::Stop() {
  if (!sdk_) return;
  sdk_->SendRequest(kOrbitQueueClear);
  sdk_->SendRequest(kOrbitCancel);
}

void COrbitDownload::Resume(bool retry) {
  if (!retry) return;
  std::string url, savePath, md5;
  uint64_t size;
  {
    std::lock_guard lock(mutex_);
    url = url_;
    savePath = savePath_;
    md5 = md5_;
    size = size_;
  }
  // The arguments are copied under the lock and Start is called outside it, because Start locks
  // mutex_ itself and std::mutex is not recursive.
  Start(url, savePath, size, md5);
}

void COrbitDownload::OnSdkFinished() {
  // Set before the callback, so completed() already reads true inside OnFinished.
  completed_.exchange(true);
  if (callback_) callback_->OnFinished(SavePath());
}

std::string COrbitDownload::SavePath() {
  // A copy under the lock, since notifications read the path on the SDK's threads while Start may
  // replace it.
  std::lock_guard lock(mutex_);
  return savePath_;
}

}  // namespace vellarena
