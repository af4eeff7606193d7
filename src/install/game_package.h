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

// One entry of the central directory, with what the unpacking checks before it begins.
struct ZipEntryInfo {
  ZipEntryPosition position;
  std::string rawName;        // the stored name bytes, in whatever encoding they were written
  uint64_t unpackedSize = 0;  // bytes the entry says it unpacks to
};

struct ZipDirectory {
  std::vector<ZipEntryInfo> entries;  // in the order of their local headers
  uint64_t unpackedBytes = 0;         // sum of the unpacked sizes; UINT64_MAX when it overflows
};

// The central directory of a zip archive (zip64 included). Nothing when the file is not
// a readable zip archive.
std::optional<ZipDirectory> ReadZipCentralDirectory(const std::string& path);

// The entries' positions in the order of their local headers (ReadZipCentralDirectory).
std::optional<std::vector<ZipEntryPosition>> ReadZipDirectory(const std::string& path);

// An entry name fit for a message: printable ASCII as it is, every other byte (and "\\")
// as \xNN, so that names in an unknown encoding or holding control characters show
// their raw bytes.
std::string EscapeEntryName(const std::string& raw);

// The install progress when the entry at `entry` is about to be extracted from an
// archive of `packageBytes` bytes: 95 plus 5 x (offset + name length + compressed size +
// 30) / packageBytes, truncated, at most 100. Nothing for an empty package.
std::optional<int32_t> UnpackProgressPercent(const ZipEntryPosition& entry, uint64_t packageBytes);

// True when `path` lies at or below `root` by its name (no ".." leads out of it) and no
// existing part on the way from `root` to it is a symbolic link, so that it resolves
// inside `root`. Parts that do not exist yet are fine.
bool ResolvesInside(const std::string& path, const std::string& root);

// Deletes `path` (a file, a link, or a folder with everything in it) when it lies
// strictly below `root` and the folders on the way to it are real folders: a link is
// removed as the link and never followed, a trailing "/" makes no difference, and
// nothing that resolves outside `root` is touched. True when nothing is left at `path`;
// otherwise `error` (when given) says why.
bool RemoveInside(const std::string& path, const std::string& root, std::string* error = nullptr);

struct ExtractResult {
  bool ok = false;
  std::string error;  // why not, naming the entry at fault
};

// The most threads an extraction uses when left to choose.
constexpr size_t kMaxUnpackThreads = 4;

// Extracts every entry of the zip archive at `archivePath` below `folder` (created when
// missing), keeping the archive's folder structure. Entry names not marked as UTF-8 are
// read as CP936. Only files and folders are extracted: a symbolic or hard link, a device,
// a FIFO or a socket fails the extraction, as do an absolute path, a ".." component, a
// name that is not valid in its encoding (named by its raw bytes) and an entry that
// unpacks to more bytes than the directory says. `beforeEntry` is called with each
// entry's index (in the order of the local headers) before it is extracted; false stops
// the extraction. `keepGoing` is asked between data blocks (many times a second however
// large the entry is); false stops the extraction too. The two are never called at the
// same time.
//
// `threads` threads share the entries out (0: one per core, at most kMaxUnpackThreads):
// the folders are created first, then each thread extracts its share of the files, so
// `beforeEntry` sees the indexes out of order. The outcome is that of one thread: a
// success leaves the same files, a failure names the first entry in the archive's order
// that fails (entries after it may have been extracted). An archive with a damaged or
// refused header, or with entries that one pass would let replace each other, is
// extracted in one pass, as is any archive where threads cannot have a current folder
// of their own.
//
// The extraction runs on a thread of its own whose current folder is `folder`, so entry
// names stay relative and libarchive checks all of them. Where a thread cannot have a
// current folder of its own (sandboxes that refuse unshare), or with `joinNames`, each
// name is joined to the folder's real path instead, after absolute names are refused.
ExtractResult ExtractZip(const std::string& archivePath, const std::string& folder,
                         const std::function<bool(size_t index)>& beforeEntry,
                         bool joinNames = false, const std::function<bool()>& keepGoing = {},
                         size_t threads = 0);

}  // namespace vellarena
