// The MD5 check of a finished download.
#pragma once

#include <atomic>
#include <string>

namespace vellarena {

// True when the MD5 of the file at `path` (32 hex digits) equals `expected`, letter case
// ignored. False when the file cannot be read, is not a regular file, or `cancel` (when
// given) is set while it is read.
bool VerifyFileMd5(const std::string& path, const std::string& expected,
                   const std::atomic<bool>* cancel = nullptr);

// A digest's bytes as lower-case hex digits.
std::string DigestHex(const unsigned char* bytes, unsigned int length);

// True when `actual` (32 lower-case hex digits) equals `expected`, letter case ignored.
bool Md5Matches(const std::string& actual, const std::string& expected);

// The file's MD5 as 32 lower-case hex digits, or "" when it cannot be read, is not a
// regular file (a FIFO or device is never read), or `cancel` is set while it is read.
std::string FileMd5(const std::string& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace vellarena
