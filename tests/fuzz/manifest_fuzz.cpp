// The installer manifest and the patch list as any server could send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellarena;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const PlatformManifest manifest = ReadPlatformManifest(body);
  if (manifest.complete && (!manifest.version || manifest.url.empty())) __builtin_trap();
  for (const char* wanted : {"", "1.0", "2.0"}) {
    const auto record = ReadPatchList(body, wanted);
    if (record && !record->gameUrl.empty()) FileNameOfUrl(record->gameUrl);
    if (record) BigVersionNumber(record->bigVersion);
  }
  return 0;
}
