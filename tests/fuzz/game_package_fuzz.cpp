// Fuzzes the game-package reading: the central directory reader, the entry-name escaping
// and the extraction of hostile archives, on one thread and on two. The input is written to a file
// (the reader needs a path) and extracted below a scratch folder; a finding is anything that
// crashes, or a link, or a write outside that folder.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

  // A bounded amount of work per input, whatever the archive claims. One thread and two
  // must agree on the outcome and on what they extracted, unless the bound on data blocks
  // cut either short (where it falls depends on the threads).
  vellarena::ExtractResult results[2];
  std::vector<std::string> trees[2];
  int blocks[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    results[run] = vellarena::ExtractZip(
        archive.string(), out.string(), [](size_t index) { return index < 64; }, false,
        [&blocks, run] { return ++blocks[run] < 64; }, run + 1);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const fs::file_type type = it->symlink_status(ec).type();
      if (type != fs::file_type::regular && type != fs::file_type::directory) std::abort();
      trees[run].push_back(it->path().string() + " " + std::to_string(static_cast<int>(type)) +
                           " " +
                           std::to_string(type == fs::file_type::regular ? it->file_size(ec) : 0));
    }
    std::sort(trees[run].begin(), trees[run].end());
    fs::remove_all(out, ec);
  }
  if (blocks[0] < 64 && blocks[1] < 64) {
    if (results[0].ok != results[1].ok || results[0].error != results[1].error) std::abort();
    if (results[0].ok && trees[0] != trees[1]) std::abort();
  }

  for (const auto& item : fs::directory_iterator(Scratch())) {
    const std::string name = item.path().filename().string();
    if (name != "package.zip" && name != "out" && name != "sentinel") std::abort();
  }
  std::ifstream check(sentinel);
  std::string text;
  check >> text;
  if (text != "untouched") std::abort();
  return 0;
}
