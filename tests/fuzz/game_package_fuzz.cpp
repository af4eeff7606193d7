// Fuzzes the game-package reading: the central directory reader, the entry-name escaping
// and the extraction of hostile archives. The input is written to a file (the reader
// needs a path) and extracted below a scratch folder; a finding is anything that crashes,
// or a link, or a write outside that folder.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/game_package.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "game-package-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = Scratch() / "package.zip";
  const fs::path out = Scratch() / "out";
  const fs::path sentinel = Scratch() / "sentinel";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::ofstream(sentinel, std::ios::trunc) << "untouched";
  }

  if (const auto directory = vellarena::ReadZipCentralDirectory(archive.string())) {
    uint64_t sum = 0;
    for (const auto& entry : directory->entries) {
      for (const char c : vellarena::EscapeEntryName(entry.rawName)) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
          std::abort();  // the escaped name must be printable ASCII
        }
      }
      sum = sum > UINT64_MAX - entry.unpackedSize ? UINT64_MAX : sum + entry.unpackedSize;
    }
    if (sum != directory->unpackedBytes) std::abort();
  }

  // A bounded amount of work per input, whatever the archive claims.
  int blocks = 0;
  const auto result = vellarena::ExtractZip(
      archive.string(), out.string(), [](size_t index) { return index < 64; }, false,
      [&blocks] { return ++blocks < 64; });
  (void)result;

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::file_type type = it->symlink_status(ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::directory) std::abort();
  }
  for (const auto& item : fs::directory_iterator(Scratch())) {
    const std::string name = item.path().filename().string();
    if (name != "package.zip" && name != "out" && name != "sentinel") std::abort();
  }
  std::ifstream check(sentinel);
  std::string text;
  check >> text;
  if (text != "untouched") std::abort();
  fs::remove_all(out, ec);
  return 0;
}
