// Prints the MD5 of each file named on the command line the way md5sum does, using the
// installer's own file check; md5_vs_md5sum.sh times it against md5sum.
#include <cstdio>

#include "server/md5.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string digest = vellarena::FileMd5(argv[i]);
    if (digest.empty()) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", digest.c_str(), argv[i]);
  }
  return status;
}
