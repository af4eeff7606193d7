// The analytics component's stored files as a damaged disk or another program can leave
// them: the state file and the pending store load or are refused without fault, what is
// loaded is saved and loaded back unchanged, and a log cut begins a line in the part it
// keeps.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/da_log.h"
#include "analytics/da_store.h"
#include "util/file_util.h"

namespace {

// One private folder for the whole run.
const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = "/tmp/analytics-files-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    return pattern;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellarena;
  const std::string input(reinterpret_cast<const char*>(data), size);

  if (const auto record = CDaStore::DecodeState(input)) {
    const auto again = CDaStore::DecodeState(CDaStore::EncodeState(*record));
    if (!again || again->nextUploadNum != record->nextUploadNum ||
        again->deviceId != record->deviceId || again->sessionCounter != record->sessionCounter) {
      __builtin_trap();
    }
  }

  CDaStore store(Folder());
  if (!WriteFileAtomically(store.PendingPath(), input, 0600, false)) return 0;
  const auto payloads = store.LoadPending();
  std::size_t loaded = 0;
  for (const auto& payload : payloads) loaded += payload.size();
  if (loaded > size) __builtin_trap();
  store.SavePending(payloads);
  if (store.LoadPending() != payloads) __builtin_trap();

  const std::size_t from = size / 2;
  const std::size_t cut = CDaLog::CutPoint(input, from);
  if (cut > size) __builtin_trap();
  if (cut < size && (cut < from || (cut > 0 && input[cut - 1] != '\n'))) __builtin_trap();
  return 0;
}
