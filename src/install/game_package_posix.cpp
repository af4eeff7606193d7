#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "install/game_package.h"
#include "util/text_encoding.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteDeleter>;

std::string ErrorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// What is wrong with an entry of this type, or nothing for a file or a folder. A
// publisher's game package has no reason to hold anything else, and a link, even one
// that stays inside on its own, can join others into a chain that leads outside.
std::optional<std::string> RefusedType(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return "hard links are not allowed in the game package";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK:
      return "symbolic links are not allowed in the game package";
    default:
      return "devices, FIFOs and other special files are not allowed in the game package";
  }
}

// Extracts into the current folder of the calling thread, or below `prefix` (a real
// path: no link in it) when one is given.
ExtractResult ExtractHere(const std::string& archivePath, const std::string& prefix,
                          const std::function<bool(size_t)>& beforeEntry,
                          const std::function<bool()>& keepGoing) {
  // Entry names become UTF-8 on this thread whatever the process's locale is.
  ScopedUtf8ThreadLocale utf8;
  ArchiveReader reader(archive_read_new());
  ArchiveWriter writer(archive_write_disk_new());
  if (!reader || !writer) return {false, "out of memory"};
  archive* in = reader.get();
  archive* out = writer.get();
  archive_read_support_format_zip_seekable(in);
  // Names without the UTF-8 flag were written in the Chinese Windows code page.
  if (archive_read_set_options(in, "zip:hdrcharset=CP936") < ARCHIVE_WARN) {
    return {false, "cannot read CP936 names: " + ErrorOf(in)};
  }
  int flags =
      ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  // Joined names are absolute by design; absolute entry names are refused below instead.
  if (prefix.empty()) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  archive_write_disk_set_options(out, flags);
  if (archive_read_open_filename(in, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return {false, "cannot open " + archivePath + ": " + ErrorOf(in)};
  }
  // The stored name bytes, to name an entry whose name cannot be converted.
  const std::optional<ZipDirectory> directory = ReadZipCentralDirectory(archivePath);
  const auto rawName = [&](size_t index) {
    return directory && index < directory->entries.size()
               ? EscapeEntryName(directory->entries[index].rawName)
               : "#" + std::to_string(index + 1);
  };
  for (size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(in, &entry);
    if (header == ARCHIVE_EOF) break;
    if (header < ARCHIVE_WARN) return {false, "damaged archive: " + ErrorOf(in)};
    const char* converted = archive_entry_pathname(entry);
    if (!converted || !*converted) {
      return {false, "entry " + rawName(index) + ": " +
                         (header == ARCHIVE_WARN ? ErrorOf(in) : "empty name")};
    }
    const std::string name = converted;
    if ((beforeEntry && !beforeEntry(index)) || (keepGoing && !keepGoing())) {
      return {false, "stopped before " + name};
    }
    if (const auto refused = RefusedType(entry)) return {false, name + ": " + *refused};
    if (!prefix.empty()) {
      if (name[0] == '/') return {false, name + ": absolute path"};
      archive_entry_set_pathname(entry, (prefix + "/" + name).c_str());
    }
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
      return {false, name + ": " + ErrorOf(out)};
    }
    if (archive_entry_filetype(entry) == AE_IFREG) {
      // The directory's size bounds what an entry may unpack to (checked against the
      // free space before the unpacking began).
      const uint64_t declared =
          archive_entry_size_is_set(entry)
              ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
              : UINT64_MAX;
      const void* block;
      size_t size;
      la_int64_t offset;
      int r;
      while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        if (keepGoing && !keepGoing()) return {false, "stopped while unpacking " + name};
        if (offset < 0 || static_cast<uint64_t>(offset) > declared ||
            size > declared - static_cast<uint64_t>(offset)) {
          return {false, name + ": unpacks to more bytes than the archive's directory says"};
        }
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
          return {false, name + ": " + ErrorOf(out)};
        }
      }
      // A warning here is a damaged entry (bad CRC), not a detail to skip.
      if (r != ARCHIVE_EOF) return {false, name + ": " + ErrorOf(in)};
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return {false, name + ": " + ErrorOf(out)};
  }
  if (archive_write_close(out) != ARCHIVE_OK) return {false, ErrorOf(out)};
  return {true, {}};
}

}  // namespace

ExtractResult ExtractZip(const std::string& archivePath, const std::string& folder,
                         const std::function<bool(size_t index)>& beforeEntry, bool joinNames,
                         const std::function<bool()>& keepGoing) {
  std::error_code ec;
  const fs::path archive = fs::absolute(archivePath, ec);
  fs::create_directories(folder, ec);
  const fs::path real = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(real, ec)) return {false, "cannot create " + folder};
  ExtractResult result{false, "cannot start the extraction"};
  try {
    // The worker's current folder is its own after unshare, so changing it leaves the
    // process's untouched.
    std::thread worker([&] {
      if (joinNames || ::unshare(CLONE_FS) != 0) {
        result = ExtractHere(archive.string(), real.string(), beforeEntry, keepGoing);
      } else if (::chdir(real.c_str()) != 0) {
        result = {false, "cannot enter " + folder + ": " + std::strerror(errno)};
      } else {
        result = ExtractHere(archive.string(), {}, beforeEntry, keepGoing);
      }
    });
    worker.join();
  } catch (const std::system_error&) {
  }
  return result;
}

}  // namespace vellarena
