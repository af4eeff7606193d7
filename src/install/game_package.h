// The game-package archive: reading its zip directory for the unpacking progress, and
// extracting it safely below a folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellarena {

// What the unpacking progress needs of one zip entry, from the central directory.
struct ZipEntryPosition {
  uint64_t headerOffset = 0;    // offset of the entry's local header in the archive
  uint64_t nameLength = 0;      // bytes of the stored name
  uint64_t compressedSize = 0;  // bytes of the stored data
  bool operator==(const ZipEntryPosition&) const = default;
};

// The entries of a zip archive (zip64 included) in the order of their local headers.
// Nothing when the file is not a readable zip archive.
std::optional<std::vector<ZipEntryPosition>> ReadZipDirectory(const std::string& path);

// The install progress when the entry at `entry` is about to be extracted from an
// archive of `packageBytes` bytes: 95 plus 5 x (offset + name length + compressed size +
// 30) / packageBytes, truncated, at most 100. Nothing for an empty package.
std::optional<int32_t> UnpackProgressPercent(const ZipEntryPosition& entry, uint64_t packageBytes);

struct ExtractResult {
  bool ok = false;
  std::string error;  // why not, naming the entry at fault
};

// Extracts every entry of the zip archive at `archivePath` below `folder` (created when
// missing), keeping the archive's folder structure. Entry names not marked as UTF-8 are
// read as CP936. An entry with an absolute path or a ".." component, one that would be
// written through a link, or a link leading outside `folder` fails the extraction before
// anything of it is written. `beforeEntry` is called with each entry's index (in the
// order of the local headers) before it is extracted; false stops the extraction.
//
// The extraction runs on a thread of its own whose current folder is `folder`, so entry
// names stay relative and libarchive checks all of them. Where a thread cannot have a
// current folder of its own (sandboxes that refuse unshare), or with `joinNames`, each
// name is joined to the folder's real path instead, after absolute names are refused.
ExtractResult ExtractZip(const std::string& archivePath, const std::string& folder,
                         const std::function<bool(size_t index)>& beforeEntry,
                         bool joinNames = false);

}  // namespace vellarena
