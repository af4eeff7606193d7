// The resume record loader on arbitrary bytes: never crashes, and whatever it accepts
// is written back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "download/downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vellarena::DownloadInfo info;
  if (!vellarena::ParseResumeRecord(text, info)) return 0;
  vellarena::RecordMatches(info, info.url, info.dst, info.size);
  vellarena::DownloadInfo again;
  if (!vellarena::ParseResumeRecord(vellarena::ResumeRecordText(info), again) ||
      again.dst != info.dst || again.url != info.url || again.size != info.size ||
      again.supportResume != info.supportResume || again.range != info.range) {
    std::abort();
  }
  return 0;
}
