/*
 * Reads a zip archive's central directory by hand. It finds the end record in the file's tail,
 * follows the zip64 locator when 32-bit fields are saturated, and walks the 46-byte directory
 * records into entries sorted by local-header offset. Entry positions feed the unpacking progress
 * percent, and raw names feed escaped messages. PartsBelow splits a path into its components below
 * a root by name alone. ResolvesInside and RemoveInside then walk those components with
 * symlink_status, so no link on the way is followed.
 */
#include "install/game_package.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vellarena {
namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
// 1 << 28 bytes (256 MiB) is the largest central directory read into memory.
constexpr uint64_t kMaxDirectoryBytes = uint64_t{1} << 28;

// Little-endian, built from the highest byte down: the bytes 50 4b 05 06 give 0x06054b50.
uint64_t Le(const std::string& data, size_t pos, int bytes) {
  uint64_t value = 0;
  for (int i = bytes; i-- > 0;) value = value << 8 | static_cast<uint8_t>(data[pos + i]);
  return value;
}

// Clearing first lets the seek work after an earlier short read set eof or fail; false when fewer
// than `size` bytes arrived.
bool ReadAt(std::ifstream& in, uint64_t offset, std::string& out, size_t size) {
  out.assign(size, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount()) == size;
}

namespace fs = std::filesystem;

// The names of the parts of `path` below `root`; nothing when it is not at or below it.
std::optional<std::vector<fs::path>> PartsBelow(const std::string& path, const std::string& root) {
  // Normalizing folds inner "..": "/r/a/../b" becomes "/r/b", while "/r/../etc" becomes "/etc" and
  // fails the root match below.
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path r = fs::path(root).lexically_normal();
  auto pi = p.begin();
  for (const fs::path& part : r) {
    if (part.empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != part) return std::nullopt;
    ++pi;
  }
  std::vector<fs::path> parts;
  for (; pi != p.end(); ++pi) {
    if (pi->empty() || *pi == ".") continue;
    // A ".." left after the root would climb above it, so the path is refused.
    if (*pi == "..") return std::nullopt;
    parts.push_back(*pi);
  }
  return parts;
}

}  // namespace

bool ResolvesInside(const std::string& path, const std::string& root) {
  const auto parts = PartsBelow(path, root);
  if (!parts) return false;
  fs::path current = root;
  for (const fs::path& part : *parts) {
    current /= part;
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(current, ec).type();
    // Once a part is missing nothing below it exists, so no link can lie on the rest of the way.
    if (type == fs::file_type::not_found) return true;
    if (ec || type == fs::file_type::symlink) return false;
    // A non-folder passes only as the final part, compared by address because the loop runs over
    // references into parts; "/r/file/x" fails.
    if (type != fs::file_type::directory) return &part == &parts->back();
  }
  return true;
}

bool RemoveInside(const std::string& path, const std::string& root, std::string* error) {
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const auto parts = PartsBelow(path, root);
  // No parts means the root itself, which is refused; only things strictly below it are removed.
  if (!parts || parts->empty()) return fail(path + " is not inside " + root);
  fs::path current = root;
  std::error_code ec;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    current /= (*parts)[i];
    const fs::file_type type = fs::symlink_status(current, ec).type();
    if (type == fs::file_type::not_found) return true;
    if (ec || type != fs::file_type::directory) {
      return fail(current.string() + " is not a real folder; nothing below it is deleted");
    }
  }
  current /= parts->back();
  const fs::file_type type = fs::symlink_status(current, ec).type();
  if (type == fs::file_type::not_found) return true;
  // Named without a trailing separator, a link is removed itself; remove_all does not
  // follow the links it meets inside a folder either.
  if (type == fs::file_type::directory) {
    fs::remove_all(current, ec);
  } else {
    fs::remove(current, ec);
  }
  if (ec) return fail("cannot delete " + current.string() + ": " + ec.message());
  return true;
}

std::optional<ZipDirectory> ReadZipCentralDirectory(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  // A failed tellg gives -1, clamped to 0, which fails like any file under 22 bytes.
  const auto end = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (end < 22) return std::nullopt;
  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment; a zip64
  // locator (20 bytes) may precede it.
  const uint64_t tailSize = std::min<uint64_t>(end, 22 + 65535 + 20);
  std::string tail;
  if (!ReadAt(in, end - tailSize, tail, tailSize)) return std::nullopt;
  // Starts one past the last possible record start, so the first test is at tailSize - 22.
  // Scanning backwards lets the record nearest the end win, and a candidate counts only if its
  // comment fits in the tail.
  size_t eocd = tailSize - 22 + 1;
  do {
    --eocd;
    if (Le(tail, eocd, 4) == kEndOfDirectory && eocd + 22 + Le(tail, eocd + 20, 2) <= tailSize) {
      break;
    }
  } while (eocd > 0);
  // Tested again because the loop also ends at offset 0 without a match.
  if (Le(tail, eocd, 4) != kEndOfDirectory) return std::nullopt;

  uint64_t directorySize = Le(tail, eocd + 12, 4);
  uint64_t directoryOffset = Le(tail, eocd + 16, 4);
  // A saturated count, size or offset means the real values are in the zip64 end record, located
  // by the 8-byte offset in the locator 20 bytes earlier.
  if (Le(tail, eocd + 10, 2) == 0xffff || directorySize == 0xffffffff ||
      directoryOffset == 0xffffffff) {
    if (eocd < 20 || Le(tail, eocd - 20, 4) != kZip64Locator) return std::nullopt;
    std::string record;
    if (!ReadAt(in, Le(tail, eocd - 20 + 8, 8), record, 56) ||
        Le(record, 0, 4) != kZip64EndOfDirectory) {
      return std::nullopt;
    }
    directorySize = Le(record, 40, 8);
    directoryOffset = Le(record, 48, 8);
  }
  // Written as a subtraction so that offset plus size cannot overflow.
  if (directoryOffset > end || directorySize > end - directoryOffset ||
      directorySize > kMaxDirectoryBytes) {
    return std::nullopt;
  }
  std::string directory;
  if (!ReadAt(in, directoryOffset, directory, directorySize)) return std::nullopt;

  ZipDirectory result;
  std::vector<ZipEntryInfo>& entries = result.entries;
  // A short or foreign record ends the list without failing the read.
  for (size_t p = 0; p + 46 <= directory.size() && Le(directory, p, 4) == kDirectoryEntry;) {
    uint64_t compressed = Le(directory, p + 20, 4);
    uint64_t uncompressed = Le(directory, p + 24, 4);
    const size_t nameLength = Le(directory, p + 28, 2);
    const size_t extraLength = Le(directory, p + 30, 2);
    const size_t commentLength = Le(directory, p + 32, 2);
    uint64_t offset = Le(directory, p + 42, 4);
    const size_t next = p + 46 + nameLength + extraLength + commentLength;
    if (next > directory.size()) break;
    // The zip64 extra field holds, in this order, the sizes and the offset whose
    // 32-bit fields are saturated.
    for (size_t q = p + 46 + nameLength, extraEnd = q + extraLength; q + 4 <= extraEnd;) {
      const size_t fieldEnd = q + 4 + Le(directory, q + 2, 2);
      if (fieldEnd > extraEnd) break;
      // Tag 0x0001 is the zip64 field; each saturated value is read only when 8 more bytes fit in
      // the field.
      if (Le(directory, q, 2) == 0x0001) {
        size_t r = q + 4;
        if (uncompressed == 0xffffffff && r + 8 <= fieldEnd)
          uncompressed = Le(directory, r, 8), r += 8;
        if (compressed == 0xffffffff && r + 8 <= fieldEnd) compressed = Le(directory, r, 8), r += 8;
        if (offset == 0xffffffff && r + 8 <= fieldEnd) offset = Le(directory, r, 8);
      }
      q = fieldEnd;
    }
    entries.push_back(
        {{offset, nameLength, compressed}, directory.substr(p + 46, nameLength), uncompressed});
    // Saturating sum: once adding would pass UINT64_MAX, the total stays UINT64_MAX.
    result.unpackedBytes = result.unpackedBytes > UINT64_MAX - uncompressed
                               ? UINT64_MAX
                               : result.unpackedBytes + uncompressed;
    p = next;
  }
  // Stable, so entries sharing a header offset keep their directory order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.position.headerOffset < b.position.headerOffset;
  });
  return result;
}

std::optional<std::vector<ZipEntryPosition>> ReadZipDirectory(const std::string& path) {
  const std::optional<ZipDirectory> directory = ReadZipCentralDirectory(path);
  if (!directory) return std::nullopt;
  std::vector<ZipEntryPosition> positions;
  for (const auto& entry : directory->entries) positions.push_back(entry.position);
  return positions;
}

std::string EscapeEntryName(const std::string& raw) {
  std::string text;
  for (const unsigned char c : raw) {
    // Example: the bytes c3 a9 become "\xc3\xa9" and a backslash becomes "\x5c", so every escape
    // reads one way.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    }
  }
  return text;
}

std::optional<int32_t> UnpackProgressPercent(const ZipEntryPosition& entry, uint64_t packageBytes) {
  // A zero-byte package would divide by zero.
  if (packageBytes == 0) return std::nullopt;
  const auto position =
      static_cast<int64_t>(entry.headerOffset + entry.nameLength + entry.compressedSize + 30);
  const double percent =
      (static_cast<double>(position) * 0.05 / static_cast<double>(packageBytes) + 0.95) * 100;
  // Header offset 0, name 10 and compressed 960, plus 30, give 1000; in a 10,000-byte package that
  // is 0.005 + 0.95 = 95.5%, reported as 95.
  return static_cast<int32_t>(std::clamp(percent, 95.0, 100.0));
}

}  // namespace vellarena
