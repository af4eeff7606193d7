#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>

#include "download/orbit_download.h"
#include "util/debug_log.h"
#include "util/file_util.h"

namespace vellarena {

OrbitSdk::IOrbitDownloadInterface* LoadOrbitSdk(const std::string& path) {
  // Libraries stay loaded for the process's life: their threads may still be running.
  static std::mutex mutex;
  static std::map<std::string, OrbitSdk::IOrbitDownloadInterface*> loaded;
  std::lock_guard lock(mutex);
  if (const auto it = loaded.find(path); it != loaded.end()) return it->second;
  OrbitSdk::IOrbitDownloadInterface* instance = nullptr;
  // Only a library nobody else can have put there or changed, and the very file checked.
  std::string reason;
  const std::optional<std::string> trusted = TrustedFile(path, &reason);
  if (!trusted) {
    DebugLog("SDK: not loaded: " + reason);
  } else if (void* library = ::dlopen(trusted->c_str(), RTLD_NOW | RTLD_LOCAL)) {
    using GetInstance = OrbitSdk::IOrbitDownloadInterface* (*)();
    if (auto get = reinterpret_cast<GetInstance>(::dlsym(library, OrbitSdk::kGetDLInstSymbol))) {
      instance = get();
    }
  } else {
    DebugLog(std::string("SDK: ") + ::dlerror());
  }
  loaded[path] = instance;
  return instance;
}

}  // namespace vellarena
