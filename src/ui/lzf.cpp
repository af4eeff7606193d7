/*
 * Compresses and expands LZF data. The compressor walks the input once and keeps, for each hash of
 * three bytes, the last position where those bytes were seen. A position seen no more than 8192
 * bytes back is extended byte by byte into a match, and any literals waiting before it are written
 * out first. The expander reads one control byte at a time, either a literal run or a back
 * reference, and checks each one against the input left and the size it was told to produce.
 */
#include "ui/lzf.h"

#include <algorithm>
#include <vector>

namespace vellarena::ui {
namespace {

constexpr size_t kMaxLiteral = 32;
constexpr size_t kMaxDistance = 8192;      // offset field 0..8191, distance = offset + 1
constexpr size_t kMaxMatch = 7 + 255 + 2;  // length field 7 plus its extra byte, plus 2
constexpr size_t kMinMatch = 3;
constexpr int kHashBits = 14;

uint32_t Hash3(const uint8_t* p) {
  const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  // Multiplicative hash keeping the top kHashBits bits, so the result indexes the 16384-slot
  // table.
  return (v * 2654435761u) >> (32 - kHashBits);
}

}  // namespace

std::string LzfCompress(std::span<const uint8_t> data) {
  std::string out;
  // The worst case is all literals: one control byte for every 32 data bytes.
  out.reserve(data.size() + data.size() / kMaxLiteral + 1);
  // -1 marks a slot that no position has filled yet.
  std::vector<int64_t> last(size_t{1} << kHashBits, -1);
  size_t literalStart = 0;
  auto flushLiterals = [&](size_t end) {
    while (literalStart < end) {
      const size_t run = std::min(kMaxLiteral, end - literalStart);
      // The control byte is run - 1, so 0..31, which the expander reads as a literal because it is
      // below 32.
      out.push_back(static_cast<char>(run - 1));
      out.append(reinterpret_cast<const char*>(data.data() + literalStart), run);
      literalStart += run;
    }
  };
  size_t pos = 0;
  while (pos + kMinMatch <= data.size()) {
    const uint32_t h = Hash3(data.data() + pos);
    const int64_t candidate = last[h];
    last[h] = static_cast<int64_t>(pos);
    size_t length = 0;
    // Different bytes can share a hash, so the candidate is only a guess: the comparison below
    // finds the true length, and a collision just gives a short one.
    if (candidate >= 0 && pos - static_cast<size_t>(candidate) <= kMaxDistance) {
      const size_t from = static_cast<size_t>(candidate);
      // The candidate lies before pos, so reading from + length stays inside the data whenever pos
      // + length does.
      const size_t limit = std::min(kMaxMatch, data.size() - pos);
      while (length < limit && data[from + length] == data[pos + length]) ++length;
    }
    if (length < kMinMatch) {
      ++pos;
      continue;
    }
    flushLiterals(pos);
    const size_t offset = pos - static_cast<size_t>(candidate) - 1;
    // For example, length 3 gives field 1 and the control byte 0b001xxxxx. Length 9 gives field 7
    // plus an extra byte of 0. Length 264 gives an extra byte of 255. The field is never 0, so a
    // reference's control byte is always at least 32.
    const size_t field = length - 2;
    if (field < 7) {
      out.push_back(static_cast<char>(field << 5 | offset >> 8));
    } else {
      out.push_back(static_cast<char>(7 << 5 | offset >> 8));
      out.push_back(static_cast<char>(field - 7));
    }
    out.push_back(static_cast<char>(offset & 0xFF));
    // Index the positions inside the match so later data can refer to them.
    for (size_t i = pos + 1; i < pos + length && i + kMinMatch <= data.size(); ++i)
      last[Hash3(data.data() + i)] = static_cast<int64_t>(i);
    pos += length;
    literalStart = pos;
  }
  flushLiterals(data.size());
  return out;
}

std::optional<std::string> LzfExpand(std::span<const uint8_t> data, uint32_t size) {
  std::string out;
  // Three input bytes make at most 264 output bytes: a damaged size cannot make this huge.
  out.reserve(std::min<size_t>(size, data.size() * 88));
  size_t in = 0;
  while (in < data.size()) {
    const unsigned control = data[in++];
    if (control < 32) {
      const size_t run = control + 1;
      if (run > data.size() - in || run > size - out.size()) return std::nullopt;
      out.append(reinterpret_cast<const char*>(data.data() + in), run);
      in += run;
      continue;
    }
    size_t length = control >> 5;
    if (length == 7) {
      if (in >= data.size()) return std::nullopt;
      length += data[in++];
    }
    length += 2;
    if (in >= data.size()) return std::nullopt;
    // For example, control 0x25 followed by 0x10 gives length 1 + 2 = 3 and distance 5 * 256 + 16
    // + 1 = 1297.
    const size_t distance = (size_t{control & 31} << 8) + data[in++] + 1;
    if (distance > out.size() || length > size - out.size()) return std::nullopt;
    // Byte by byte: a reference may overlap the bytes it produces.
    for (size_t from = out.size() - distance, i = 0; i < length; ++i) {
      const char c = out[from + i];
      out.push_back(c);
    }
  }
  if (out.size() != size) return std::nullopt;
  return out;
}

}  // namespace vellarena::ui
