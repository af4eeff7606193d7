// The packed interface archive: a block of bytes ("SAr" and a zero byte, a ternary search
// tree over the item names, an item table, the item bodies) that the build links into the
// program. The reader treats the block as untrusted: every offset, size and link is checked.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vellarena::ui {

enum class ArchiveStatus { kFound, kNotFound, kDamaged };

class UiArchive {
 public:
  // Reads the block's header and tables; the block must outlive the archive. Nothing, with
  // `error` set, when they do not fit in the block.
  static std::unique_ptr<UiArchive> Open(std::span<const uint8_t> block, std::string* error);

  // Looks `name` up ("/" between folders) and writes the item's bytes, expanded when it is
  // compressed, to `out`. kDamaged when the walk or the item breaks the format.
  ArchiveStatus Get(std::string_view name, std::string& out) const;

  uint32_t itemCount() const { return itemCount_; }

 private:
  UiArchive(std::span<const uint8_t> block, uint32_t nodeCount, uint32_t itemCount);

  std::span<const uint8_t> block_;
  uint32_t nodeCount_;
  uint32_t itemCount_;
};

// The format's constants, shared with the packer.
inline constexpr char kArchiveMagic[4] = {'S', 'A', 'r', '\0'};
inline constexpr size_t kArchiveNodeSize = 8;
inline constexpr size_t kArchiveItemSize = 12;

}  // namespace vellarena::ui
