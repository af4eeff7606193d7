// The MD5 check of a finished download.
#pragma once

#include <string>

namespace vellarena {

// True when the MD5 of the file at `path` (32 hex digits) equals `expected`, letter case
// ignored. False when the file cannot be read.
bool VerifyFileMd5(const std::string& path, const std::string& expected);

// The file's MD5 as 32 lower-case hex digits, or "" when it cannot be read.
std::string FileMd5(const std::string& path);

}  // namespace vellarena
