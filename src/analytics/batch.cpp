/*
 * Builds the upload payload in three stages. RecordWriter appends JSON members to a text that
 * starts as "{", and Text adds the closing brace. GzipFrame wraps the bytes in a single gzip
 * member around a raw deflate stream. CDaEncryptor holds the AES key XORed with a random mask and
 * encrypts the framed bytes under its lock. ParseKey is static, so the agent also uses it to
 * refuse an unusable key at launch.
 */
#include "analytics/batch.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vellarena {

void RecordWriter::AppendString(std::string& out, const std::string& value) {
  out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '/':
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void RecordWriter::Name(const char* name) {
  // The text holds only "{" until the first member, so only later members get a leading comma.
  if (m_strText.size() > 1) m_strText.push_back(',');
  AppendString(m_strText, name);
  m_strText.push_back(':');
}

RecordWriter& RecordWriter::Str(const char* name, const std::string& value) {
  Name(name);
  AppendString(m_strText, value);
  return *this;
}

RecordWriter& RecordWriter::Num(const char* name, int64_t value) {
  Name(name);
  m_strText += std::to_string(value);
  return *this;
}

RecordWriter& RecordWriter::Attributes(const char* name, const EventAttributes& attributes) {
  // Later duplicates overwrite the earlier value in place, so [(a,1),(b,2),(a,3)] is written as
  // {"a":"3","b":"2"}.
  EventAttributes merged;
  for (const auto& attribute : attributes) {
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const auto& pair) { return pair.first == attribute.first; });
    if (it == merged.end()) {
      merged.push_back(attribute);
    } else {
      it->second = attribute.second;
    }
  }
  Name(name);
  m_strText.push_back('{');
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (i) m_strText.push_back(',');
    AppendString(m_strText, merged[i].first);
    m_strText.push_back(':');
    AppendString(m_strText, merged[i].second);
  }
  m_strText.push_back('}');
  return *this;
}

std::string GzipFrame(const std::string& data) {
  z_stream stream{};
  // windowBits -15 makes zlib write raw deflate with no zlib header or trailer, so the gzip header
  // and trailer are added here.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return "";
  }
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x0b", 10);
  const std::size_t header = out.size();
  // deflateBound sizes the output so that one deflate call with Z_FINISH can complete. Any result
  // other than Z_STREAM_END gives an empty string.
  out.resize(header + deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + header);
  stream.avail_out = static_cast<uInt>(out.size() - header);
  const int result = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd releases the stream.
  const std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return "";
  out.resize(header + produced);
  // The trailer's CRC-32 covers the uncompressed input. The length is the input size cast to 32
  // bits.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                          static_cast<uInt>(data.size()));
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (uint32_t value : {static_cast<uint32_t>(crc), length}) {
    // Little-endian, low byte first; for example a length of 300 (0x12C) appends 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  return out;
}

bool CDaEncryptor::ParseKey(const std::string& hexKey, unsigned char key[16]) {
  if (hexKey.size() != 32) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < 16; ++i) {
    // Each pair of digits gives one byte as high*16+low; for example "a7" gives 167. Either case
    // of letter is accepted, and any other character fails.
    const int high = nibble(hexKey[2 * i]), low = nibble(hexKey[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

CDaEncryptor::CDaEncryptor(const std::string& hexKey) {
  unsigned char key[16];
  // Only the masked key is kept. If the key does not parse or RAND_bytes fails, m_bUsable stays
  // false and Encrypt returns empty.
  if (ParseKey(hexKey, key) && RAND_bytes(m_mask, sizeof m_mask) == 1) {
    for (int i = 0; i < 16; ++i) m_masked[i] = key[i] ^ m_mask[i];
    m_bUsable = true;
  }
  OPENSSL_cleanse(key, sizeof key);
}

CDaEncryptor::~CDaEncryptor() {
  OPENSSL_cleanse(m_masked, sizeof m_masked);
  OPENSSL_cleanse(m_mask, sizeof m_mask);
}

std::string CDaEncryptor::Encrypt(const std::string& plain) {
  std::lock_guard lock(m_lock);
  if (!m_bUsable) return "";
  unsigned char key[16];
  // The key is unmasked only under m_lock and is cleansed before returning, whether or not
  // encryption succeeded.
  for (int i = 0; i < 16; ++i) key[i] = m_masked[i] ^ m_mask[i];
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // OpenSSL's block padding is the receiver's: a whole block when the length divides by 16.
  std::string out(plain.size() + 16, '\0');
  int written = 0, last = 0;
  // The && chain stops at the first failure, including a null context, and leaves ok false.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &last) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return "";
  // The output is trimmed to what OpenSSL wrote; for example a 20-byte input gives 32 bytes, and a
  // 32-byte input gives 48.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

}  // namespace vellarena
