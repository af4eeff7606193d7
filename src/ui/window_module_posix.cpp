#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "ui/window_module.h"

namespace vellarena::ui {

const WindowModuleApi* LoadWindowModule(std::string* error) {
  static std::once_flag once;
  static const WindowModuleApi* api = nullptr;
  static std::string reason;
  std::call_once(once, [] {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      reason = "the program's folder is unknown: " + ec.message();
      return;
    }
    const std::string path = (program.parent_path() / kWindowModuleFile).string();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
