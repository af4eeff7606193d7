// The interface archive reader and the LZF expander on untrusted bytes: the input is
// read as an archive block and looked up under the names the seeds use, then as LZF data
// whose first two bytes give the unpacked size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ui/archive.h"
#include "ui/lzf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellarena::ui;
  const std::span<const uint8_t> input(data, size);
  if (auto archive = UiArchive::Open(input, nullptr)) {
    std::string out;
    for (const char* name : {"a", "b", "index.htm", "dialog.htm", "dialog-frame.css",
                             "image/icon.png", "empty.txt", "中文.txt"})
      archive->Get(name, out);
  }
  if (size >= 2) (void)LzfExpand(input.subspan(2), data[0] | data[1] << 8);
  return 0;
}
