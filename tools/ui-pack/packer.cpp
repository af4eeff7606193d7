/*
 * Turns folders of files into one interface archive block and then into C++ source. CollectFolder
 * reads every regular file below a folder into a PackItem, named by its relative path and marked
 * to be stored or compressed. PackItems converts the names to UTF-16, sorts them, rejects
 * duplicates, builds a ternary name tree with TreeBuilder, and writes the nodes, an item table and
 * the item bodies. Table rows follow the same sorted order as the tree's item numbers, so item
 * number n selects row n-1. GenerateSource embeds the finished block as a string literal.
 */
#include "packer.h"

#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ui/archive.h"
#include "ui/lzf.h"
#include "util/text_encoding.h"

namespace vellarena::uipack {
namespace {

// One tree node: `c` is a UTF-16 unit, and 0 marks the end of a name. `low` and `high` link to
// nodes with smaller or larger characters at the same position. `equal` leads to the next
// position, or holds the item number on an end node. A value of -1 means no link and is written as
// 0xFFFF.
struct Node {
  uint16_t c;
  int32_t low = -1, equal = -1, high = -1;
};

// Little-endian, as are all numbers in the block.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr size_t kMaxIndex = 32767;  // links and item numbers are signed 16-bit

// Builds the tree over `names` (sorted, unique) level by level: at each character position
// the distinct characters form a binary tree that takes the middle one first, so every
// level is balanced. Item numbers are positions in `names`, counted from 1.
class TreeBuilder {
 public:
  explicit TreeBuilder(const std::vector<std::u16string>& names) : names_(names) {
    if (!names.empty()) Build(0, names.size(), 0);
  }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  // Returning 0 past the end makes a name's end sort before any character, which matches u16string
  // order ("a" < "ab"), so groups stay contiguous.
  uint16_t CharAt(size_t name, size_t pos) const {
    return pos < names_[name].size() ? names_[name][pos] : 0;
  }
  // Names [begin, end) share their first `pos` characters.
  int32_t Build(size_t begin, size_t end, size_t pos) {
    // For example, names {"ab", "ac", "b"} at pos 0 give groups {0, 2, 3}: two groups and the end
    // marker.
    std::vector<size_t> groups{begin};  // start of each run of one character at `pos`
    for (size_t i = begin + 1; i < end; ++i)
      if (CharAt(i, pos) != CharAt(i - 1, pos)) groups.push_back(i);
    groups.push_back(end);
    return BuildLevel(groups, 0, groups.size() - 1, pos);
  }
  // Groups [first, last) of one level.
  int32_t BuildLevel(const std::vector<size_t>& groups, size_t first, size_t last, size_t pos) {
    if (first >= last) return -1;
    // With groups [0, 3), middle is 1, so that group becomes this level's root; [0, 1) goes low
    // and [2, 3) goes high.
    const size_t middle = first + (last - first) / 2;
    const size_t begin = groups[middle], end = groups[middle + 1];
    // Only the index is kept, because the recursive calls grow nodes_ and may move it; the links
    // are assigned once recursion is done.
    const int32_t index = static_cast<int32_t>(nodes_.size());
    nodes_.push_back({CharAt(begin, pos)});
    // Names are unique, so an end group at `pos` holds exactly one name, and its position plus one
    // becomes the item number.
    const int32_t equal =
        nodes_[index].c == 0 ? static_cast<int32_t>(begin + 1) : Build(begin, end, pos + 1);
    const int32_t low = BuildLevel(groups, first, middle, pos);
    const int32_t high = BuildLevel(groups, middle + 1, last, pos);
    nodes_[index].equal = equal;
    nodes_[index].low = low;
    nodes_[index].high = high;
    return index;
  }

  const std::vector<std::u16string>& names_;
  std::vector<Node> nodes_;
};

std::u16string ToUtf16(const std::string& name) {
  const auto bytes = ConvertEncoding(name, "UTF-8", "UTF-16LE");
  std::u16string out;
  // A failed conversion yields an empty name, which PackItems rejects.
  if (!bytes) return out;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<uint8_t>((*bytes)[i]) |
                                        static_cast<uint8_t>((*bytes)[i + 1]) << 8));
  return out;
}

}  // namespace

std::optional<std::string> PackItems(std::vector<PackItem> items, std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<std::string> {
    if (error) *error = text;
    return std::nullopt;
  };
  if (items.size() > kMaxIndex) return fail("too many items for the archive format");
  std::vector<std::u16string> names;
  for (const auto& item : items) {
    names.push_back(ToUtf16(item.name));
    if (names.back().empty()) return fail("empty or invalid name \"" + item.name + "\"");
    if (names.back().find(u'\0') != std::u16string::npos) return fail("name with a zero byte");
  }
  // Only the indices are sorted; order[i] is the item for table row i and tree item number i + 1.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<std::u16string> sorted;
  for (size_t i : order) {
    // After sorting, equal names are adjacent.
    if (!sorted.empty() && sorted.back() == names[i])
      return fail("the name \"" + items[i].name + "\" appears twice");
    sorted.push_back(names[i]);
  }
  const TreeBuilder tree(sorted);
  if (tree.nodes().size() > kMaxIndex) return fail("the names need too many index nodes");

  // The layout is the magic, a u32 node count, 8 bytes per node, a u32 item count, the item table,
  // and then the bodies.
  std::string block(ui::kArchiveMagic, 4);
  PutU32(block, static_cast<uint32_t>(tree.nodes().size()));
  for (const Node& n : tree.nodes()) {
    PutU16(block, n.c);
    PutU16(block, static_cast<uint16_t>(n.low));
    PutU16(block, static_cast<uint16_t>(n.equal));
    PutU16(block, static_cast<uint16_t>(n.high));
  }
  PutU32(block, static_cast<uint32_t>(items.size()));
  const size_t tableAt = block.size();
  // The table space is reserved first, because each body's offset depends on the table's full
  // size.
  block.resize(block.size() + items.size() * ui::kArchiveItemSize);
  std::string body;
  for (size_t i = 0; i < order.size(); ++i) {
    const PackItem& item = items[order[i]];
    if (item.data.size() > UINT32_MAX) return fail("item \"" + item.name + "\" is too large");
    std::string entry;
    // Offsets count from the block's start: with tableAt 40, two items and 12-byte rows, the first
    // body starts at 64.
    const size_t offset = tableAt + items.size() * ui::kArchiveItemSize + body.size();
    PutU32(entry, static_cast<uint32_t>(offset));
    // Stored entries write an original size of 0; empty data is stored rather than passed to the
    // compressor.
    if (item.store || item.data.empty()) {
      body += item.data;
      PutU32(entry, static_cast<uint32_t>(item.data.size()));
      PutU32(entry, 0);
    } else {
      const std::string packed =
          ui::LzfCompress({reinterpret_cast<const uint8_t*>(item.data.data()), item.data.size()});
      body += packed;
      PutU32(entry, static_cast<uint32_t>(packed.size()));
      PutU32(entry, static_cast<uint32_t>(item.data.size()));
    }
    block.replace(tableAt + i * ui::kArchiveItemSize, entry.size(), entry);
  }
  if (block.size() + body.size() > UINT32_MAX) return fail("the archive is too large");
  return block + body;
}

bool CollectFolder(const std::filesystem::path& folder,
                   const std::vector<std::string>& storePatterns, std::vector<PackItem>& items,
                   std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  // The walk stops at the first error, which is reported together with the folder.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    if (error) *error = folder.string() + ": " + ec.message();
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    PackItem item;
    item.name = file.lexically_relative(folder).generic_string();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    // Only a read failure other than reaching the end of the file counts as an error.
    if (!in && !in.eof()) {
      if (error) *error = "cannot read " + file.string();
      return false;
    }
    item.data = data.str();
    std::string lower = item.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The suffix test ignores case, so "Logo.PNG" is stored as is.
    item.store = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".png") == 0;
    for (const auto& pattern : storePatterns)
      item.store = item.store || fnmatch(pattern.c_str(), item.name.c_str(), 0) == 0;
    items.push_back(std::move(item));
  }
  return true;
}

std::string GenerateSource(const std::string& block, const std::string& ns,
                           const std::string& name) {
  // The array is one byte longer than the block to hold the literal's terminating zero; the Size
  // value gives the exact length.
  std::string out =
      "// Generated by ui-pack at build time; not to be edited or committed.\n"
      "#include <cstddef>\n\nnamespace " +
      ns + " {\n\nextern const unsigned char " + name + "[];\nextern const std::size_t " + name +
      "Size;\n\nalignas(4) const unsigned char " + name + "[" + std::to_string(block.size() + 1) +
      "] =\n";
  // A string literal compiles much faster than a list of numbers; octal escapes always
  // take three digits, so a following digit cannot join them.
  for (size_t i = 0; i < block.size() || i == 0; i += 64) {
    out += "    \"";
    for (size_t j = i; j < std::min(block.size(), i + 64); ++j) {
      const unsigned char c = static_cast<unsigned char>(block[j]);
      // "?" is escaped so that no trigraph sequence can form in the literal.
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
        out.push_back(static_cast<char>(c));
      } else {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\%03o", c);
        out += escape;
      }
    }
    out += "\"\n";
  }
  out += ";\nconst std::size_t " + name + "Size = " + std::to_string(block.size()) +
         ";\n\n}  // namespace " + ns + "\n";
  return out;
}

}  // namespace vellarena::uipack
