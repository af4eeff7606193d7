/*
 * Finds the window module beside the running program and checks it with TrustedFile. It then loads
 * it with dlopen and calls its entry symbol to get the API table. The first call does the work;
 * every later call returns the same table or the same failure reason.
 */
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "ui/window_module.h"
#include "util/debug_log.h"
#include "util/file_util.h"

namespace vellarena::ui {

const WindowModuleApi* LoadWindowModule(std::string* error) {
  static std::once_flag once;
  static const WindowModuleApi* api = nullptr;
  static std::string reason;
  // Concurrent first callers share one attempt, and the handle is never closed, so the returned
  // table stays valid.
  std::call_once(once, [] {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      reason = "the program's folder is unknown: " + ec.message();
      return;
    }
    const std::string path = (program.parent_path() / kWindowModuleFile).string();
    // Only a module nobody else can have put there or changed, and the very file checked.
    const std::optional<std::string> trusted = TrustedFile(path, &reason);
    if (!trusted) {
      DebugLog("window module not loaded: " + reason);
      return;
    }
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here.
    void* module = ::dlopen(trusted->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      reason = ::dlerror();
      return;
    }
    using Entry = const WindowModuleApi* (*)();
    if (const auto entry = reinterpret_cast<Entry>(::dlsym(module, kWindowModuleSymbol))) {
      api = entry();
    } else {
      reason = path + " has no " + kWindowModuleSymbol;
    }
  });
  if (!api && error) *error = reason;
  return api;
}

}  // namespace vellarena::ui
