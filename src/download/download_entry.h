// One element of the download list.
#pragma once

#include <cstdint>
#include <string>

namespace vellarena {

struct DownloadEntry {
  enum Kind : uint8_t { kPlatformSetup = 0, kGamePackage = 1 };

  std::string fileName;  // text after the last "/" of the URL
  uint8_t kind = kPlatformSetup;
  bool downloaded = false;  // the file is complete on disk
  uint64_t size = 0;
  std::string localPath;  // UTF-8 path of the downloaded file
  std::string url;
  std::string md5;
  std::string bigVersion;  // empty for the platform entry
  bool selected = true;
  bool isPlatform = false;
};

}  // namespace vellarena
