/*
 * Reads named items out of a packed interface archive held in memory, with all numbers
 * little-endian. Open checks that the header, the node table and the item table fit in the block
 * before an archive exists. Get converts the name to UTF-16LE and walks a ternary search tree one
 * code unit at a time, ending at the name's terminating 0 where the link gives an item number; it
 * then checks that item's range and returns its bytes as stored or expanded with LZF.
 */
#include "ui/archive.h"

#include <cstring>

#include "ui/lzf.h"
#include "util/text_encoding.h"

namespace vellarena::ui {
namespace {

uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Tree links are signed; -1 means no further node.
int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }

// The header is magic, node count, nodes, item count, items.
size_t ItemTableOffset(uint32_t nodeCount) { return 8 + size_t{nodeCount} * kArchiveNodeSize + 4; }

}  // namespace

UiArchive::UiArchive(std::span<const uint8_t> block, uint32_t nodeCount, uint32_t itemCount)
    : block_(block), nodeCount_(nodeCount), itemCount_(itemCount) {}

std::unique_ptr<UiArchive> UiArchive::Open(std::span<const uint8_t> block, std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return nullptr;
  };
  if (block.size() < 8 || std::memcmp(block.data(), kArchiveMagic, 4) != 0)
    return fail("not an interface archive (no \"SAr\" header)");
  const uint32_t nodeCount = U32(block.data() + 4);
  // The division keeps a huge node count from overflowing the multiplication; a 100-byte block
  // holds at most 11 nodes.
  if (nodeCount > (block.size() - 8) / kArchiveNodeSize ||
      ItemTableOffset(nodeCount) > block.size())
    return fail("damaged interface archive: the name index runs past the block");
  const uint32_t itemCount = U32(block.data() + ItemTableOffset(nodeCount) - 4);
  if (itemCount > (block.size() - ItemTableOffset(nodeCount)) / kArchiveItemSize)
    return fail("damaged interface archive: the item table runs past the block");
  return std::unique_ptr<UiArchive>(new UiArchive(block, nodeCount, itemCount));
}

ArchiveStatus UiArchive::Get(std::string_view name, std::string& out) const {
  out.clear();
  // An embedded 0 would match the tree's terminator early.
  if (name.empty() || name.find('\0') != std::string_view::npos) return ArchiveStatus::kNotFound;
  const auto utf16 = ConvertEncoding(name, "UTF-8", "UTF-16LE");
  if (!utf16) return ArchiveStatus::kNotFound;
  // The name's characters, then the 0 that ends it.
  auto charAt = [&](size_t i) -> uint16_t {
    // Positions past the end read as 0, the terminator the tree stores after each name; characters
    // outside the BMP take two units.
    return 2 * i < utf16->size() ? U16(reinterpret_cast<const uint8_t*>(utf16->data()) + 2 * i) : 0;
  };
  const uint8_t* nodes = block_.data() + 8;
  int32_t node = nodeCount_ > 0 ? 0 : -1;
  size_t pos = 0;
  // A sound walk visits each node at most once; more steps mean the links form a loop.
  for (uint32_t steps = 0;; ++steps) {
    if (node == -1) return ArchiveStatus::kNotFound;
    // More steps than nodes means a loop.
    if (node < 0 || static_cast<uint32_t>(node) >= nodeCount_ || steps > nodeCount_)
      return ArchiveStatus::kDamaged;
    const uint8_t* n = nodes + size_t(node) * kArchiveNodeSize;
    // A node holds its code unit, then the lower, equal and higher links at offsets 2, 4 and 6.
    const uint16_t c = U16(n), want = charAt(pos);
    if (want < c) {
      node = I16(n + 2);
    } else if (want > c) {
      node = I16(n + 6);
    } else if (want != 0) {
      node = I16(n + 4);
      ++pos;
    } else {
      node = I16(n + 4);  // the item number, counted from 1
      break;
    }
  }
  if (node < 1 || static_cast<uint32_t>(node) > itemCount_) return ArchiveStatus::kDamaged;
  // Each item entry holds offset, stored size and unpacked size; an unpacked size of 0 marks a
  // body stored as is.
  const uint8_t* item = block_.data() + ItemTableOffset(nodeCount_) + size_t(node - 1) * 12;
  const uint32_t offset = U32(item), stored = U32(item + 4), unpacked = U32(item + 8);
  // Written as a subtraction so offset plus size cannot overflow.
  if (offset > block_.size() || stored > block_.size() - offset) return ArchiveStatus::kDamaged;
  const auto body = block_.subspan(offset, stored);
  if (unpacked == 0) {
    out.assign(reinterpret_cast<const char*>(body.data()), body.size());
    return ArchiveStatus::kFound;
  }
  auto expanded = LzfExpand(body, unpacked);
  if (!expanded) return ArchiveStatus::kDamaged;
  out = std::move(*expanded);
  return ArchiveStatus::kFound;
}

}  // namespace vellarena::ui
