// The upload format: newline-separated JSON records per session (header, start, events,
// close) written with the receiver's escaping, framed as gzip and encrypted with
// AES-128-ECB.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vellarena {

using EventAttributes = std::vector<std::pair<std::string, std::string>>;

// Compact JSON objects with members in the order they are added. Strings escape
// backspace, tab, line feed, form feed, carriage return, quote, slash and backslash, and
// write other control characters as \u00XX.
class RecordWriter {
 public:
  RecordWriter& Str(const char* name, const std::string& value);
  RecordWriter& Num(const char* name, int64_t value);
  // An object of string values; a repeated key keeps its first place and its last value.
  RecordWriter& Attributes(const char* name, const EventAttributes& attributes);
  // The finished object.
  std::string Text() const { return m_strText + "}"; }

  static void AppendString(std::string& out, const std::string& value);

 private:
  void Name(const char* name);
  std::string m_strText = "{";
};

// RFC 1952 member around a raw deflate stream: header 1F 8B 08 00 00000000 00 0B, the
// data, CRC-32 and input length (little-endian). Empty on a zlib failure.
std::string GzipFrame(const std::string& data);

// AES-128-ECB with the receiver's padding (1 to 16 bytes, each the pad length). The key
// is kept masked in memory and unmasked only while a batch is encrypted.
class CDaEncryptor {
 public:
  // `hexKey`: 32 hexadecimal digits; anything else leaves the encryptor unusable.
  explicit CDaEncryptor(const std::string& hexKey);
  ~CDaEncryptor();
  bool usable() const { return m_bUsable; }
  // The encrypted bytes; empty when the encryptor is unusable or OpenSSL fails.
  std::string Encrypt(const std::string& plain);

  // 16 key bytes from 32 hexadecimal digits; false for anything else.
  static bool ParseKey(const std::string& hexKey, unsigned char key[16]);

 private:
  std::mutex m_lock;
  bool m_bUsable = false;
  unsigned char m_masked[16] = {};
  unsigned char m_mask[16] = {};
};

}  // namespace vellarena
