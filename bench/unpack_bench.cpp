// Unpacks a game package the way the installer does (its zip directory first, then the
// checked extraction) and nothing else, so that install_vs_peers.sh can time the unpacking
// alone against bsdtar, unzip and 7z.
//   unpack_bench <archive> <folder>
// Exit status 0 when everything was extracted; otherwise the reason goes to stderr.
#include <cstdio>

#include "install/game_package.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unpack_bench <archive> <folder>\n");
    return 2;
  }
  if (!vellarena::ReadZipCentralDirectory(argv[1])) {
    std::fprintf(stderr, "unpack_bench: %s is not a readable zip archive\n", argv[1]);
    return 1;
  }
  const vellarena::ExtractResult result =
      vellarena::ExtractZip(argv[1], argv[2], [](size_t) { return true; });
  if (!result.ok) {
    std::fprintf(stderr, "unpack_bench: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}
