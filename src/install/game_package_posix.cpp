#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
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

// True when the link `target`, stored in the entry `name`, would point outside the
// extraction folder: absolute, or climbing above it with "..".
bool LinkLeavesFolder(const std::string& name, const std::string& target) {
  if (target.empty() || target[0] == '/') return true;
  int depth = 0;
  const auto walk = [&depth](const std::string& path, bool skipLast) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string part = path.substr(start, end - start);
      start = end + 1;
      if (skipLast && start > path.size()) break;  // the link's own name
      if (part.empty() || part == ".") continue;
      depth += part == ".." ? -1 : 1;
      if (depth < 0) return false;
    }
    return true;
  };
  return !walk(name, true) || !walk(target, false);
}

// Extracts into the current folder of the calling thread, or below `prefix` (a real
// path: no link in it) when one is given.
ExtractResult ExtractHere(const std::string& archivePath, const std::string& prefix,
                          const std::function<bool(size_t)>& beforeEntry) {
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
  for (size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(in, &entry);
    if (header == ARCHIVE_EOF) break;
    if (header < ARCHIVE_WARN) return {false, "damaged archive: " + ErrorOf(in)};
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    if (beforeEntry && !beforeEntry(index)) return {false, "stopped before " + name};
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || LinkLeavesFolder(name, target)) {
        return {false, name + ": link leads outside the target folder"};
      }
    }
    if (const char* link = archive_entry_hardlink(entry); link && LinkLeavesFolder("", link)) {
      return {false, name + ": link leads outside the target folder"};
    }
    if (!prefix.empty()) {
      if (name.empty() || name[0] == '/') return {false, name + ": absolute path"};
      archive_entry_set_pathname(entry, (prefix + "/" + name).c_str());
      if (const char* link = archive_entry_hardlink(entry)) {
        archive_entry_set_hardlink(entry, (prefix + "/" + link).c_str());
      }
    }
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
      return {false, name + ": " + ErrorOf(out)};
    }
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      int r;
      while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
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
                         const std::function<bool(size_t index)>& beforeEntry, bool joinNames) {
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
        result = ExtractHere(archive.string(), real.string(), beforeEntry);
      } else if (::chdir(real.c_str()) != 0) {
        result = {false, "cannot enter " + folder + ": " + std::strerror(errno)};
      } else {
        result = ExtractHere(archive.string(), {}, beforeEntry);
      }
    });
    worker.join();
  } catch (const std::system_error&) {
  }
  return result;
}

}  // namespace vellarena
