#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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

// A reader of the archive: the seekable zip reader (it reads the central directory and
// moves from entry to entry by it), with names not marked as UTF-8 read as CP936, the
// Chinese Windows code page they were written in.
ArchiveReader OpenReader(const std::string& archivePath, std::string& error) {
  ArchiveReader reader(archive_read_new());
  if (!reader) {
    error = "out of memory";
    return {};
  }
  archive* in = reader.get();
  archive_read_support_format_zip_seekable(in);
  if (archive_read_set_options(in, "zip:hdrcharset=CP936") < ARCHIVE_WARN) {
    error = "cannot read CP936 names: " + ErrorOf(in);
    return {};
  }
  if (archive_read_open_filename(in, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    error = "cannot open " + archivePath + ": " + ErrorOf(in);
    return {};
  }
  return reader;
}

// A writer below the current folder, or below a prefix when `joined` (joined names are
// absolute by design; absolute entry names are refused before the prefix is added).
ArchiveWriter OpenWriter(bool joined) {
  ArchiveWriter writer(archive_write_disk_new());
  if (!writer) return writer;
  int flags =
      ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  if (!joined) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  archive_write_disk_set_options(writer.get(), flags);
  return writer;
}

// The stored name bytes of the entry at `index`, for an entry whose name cannot be
// converted.
std::string RawName(const ZipDirectory* directory, size_t index) {
  return directory && index < directory->entries.size()
             ? EscapeEntryName(directory->entries[index].rawName)
             : "#" + std::to_string(index + 1);
}

// Reads the next header. Sets `name` to the entry's converted name, or `error` to why the
// entry cannot be extracted; neither at the end of the archive.
archive_entry* NextEntry(archive* in, size_t index, const ZipDirectory* directory,
                         std::string& name, std::string& error) {
  archive_entry* entry = nullptr;
  const int header = archive_read_next_header(in, &entry);
  if (header == ARCHIVE_EOF) return nullptr;
  if (header < ARCHIVE_WARN) {
    error = "damaged archive: " + ErrorOf(in);
    return nullptr;
  }
  const char* converted = archive_entry_pathname(entry);
  if (!converted || !*converted) {
    error = "entry " + RawName(directory, index) + ": " +
            (header == ARCHIVE_WARN ? ErrorOf(in) : "empty name");
    return nullptr;
  }
  name = converted;
  return entry;
}

// Extracts the entry whose header was just read from `in`, named `name`, below `prefix`
// (or the current folder). Nothing when it went well, else why, naming the entry.
std::optional<std::string> ExtractEntry(archive* in, archive* out, archive_entry* entry,
                                        const std::string& name, const std::string& prefix,
                                        const std::function<bool()>& keepGoing) {
  if (const auto refused = RefusedType(entry)) return name + ": " + *refused;
  if (!prefix.empty()) {
    if (name[0] == '/') return name + ": absolute path";
    archive_entry_set_pathname(entry, (prefix + "/" + name).c_str());
  }
  if (archive_write_header(out, entry) < ARCHIVE_WARN) return name + ": " + ErrorOf(out);
  if (archive_entry_filetype(entry) == AE_IFREG) {
    // The directory's size bounds what an entry may unpack to (checked against the free
    // space before the unpacking began).
    const uint64_t declared =
        archive_entry_size_is_set(entry)
            ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
            : UINT64_MAX;
    const void* block;
    size_t size;
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
      if (keepGoing && !keepGoing()) return "stopped while unpacking " + name;
      if (offset < 0 || static_cast<uint64_t>(offset) > declared ||
          size > declared - static_cast<uint64_t>(offset)) {
        return name + ": unpacks to more bytes than the archive's directory says";
      }
      if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
        return name + ": " + ErrorOf(out);
      }
    }
    // A warning here is a damaged entry (bad CRC), not a detail to skip.
    if (r != ARCHIVE_EOF) return name + ": " + ErrorOf(in);
  }
  if (archive_write_finish_entry(out) < ARCHIVE_WARN) return name + ": " + ErrorOf(out);
  return std::nullopt;
}

// Extracts every entry in order into the current folder of the calling thread, or below
// `prefix` (a real path: no link in it) when one is given.
ExtractResult ExtractHere(const std::string& archivePath, const std::string& prefix,
                          const std::function<bool(size_t)>& beforeEntry,
                          const std::function<bool()>& keepGoing) {
  // Entry names become UTF-8 on this thread whatever the process's locale is.
  ScopedUtf8ThreadLocale utf8;
  std::string error;
  ArchiveReader reader = OpenReader(archivePath, error);
  if (!reader) return {false, error};
  ArchiveWriter writer = OpenWriter(!prefix.empty());
  if (!writer) return {false, "out of memory"};
  archive* out = writer.get();
  const std::optional<ZipDirectory> directory = ReadZipCentralDirectory(archivePath);
  for (size_t index = 0;; ++index) {
    std::string name;
    archive_entry* entry =
        NextEntry(reader.get(), index, directory ? &*directory : nullptr, name, error);
    if (!entry) {
      if (!error.empty()) return {false, error};
      break;
    }
    if ((beforeEntry && !beforeEntry(index)) || (keepGoing && !keepGoing())) {
      return {false, "stopped before " + name};
    }
    if (auto failed = ExtractEntry(reader.get(), out, entry, name, prefix, keepGoing)) {
      return {false, *failed};
    }
  }
  if (archive_write_close(out) != ARCHIVE_OK) return {false, ErrorOf(out)};
  return {true, {}};
}

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryCopy = std::unique_ptr<archive_entry, EntryDeleter>;

// How the entries are shared out, from one walk over the headers: the folders to
// create first and, for each entry, the thread that extracts it.
struct Plan {
  std::vector<std::pair<size_t, EntryCopy>> folders;  // index and header, in archive order
  std::vector<int> owner;                             // per entry; -1 for a folder
};

// Shares the files out among up to `threads` threads, balanced by compressed size.
// Nothing when the archive is better extracted in one pass: a header that is damaged or
// refused (so the error and what was extracted before it are those of one pass), or two
// entries for the same path, or a file where another entry needs a folder (one pass
// would replace the earlier by the later).
std::optional<Plan> PlanExtraction(const std::string& archivePath, const ZipDirectory& directory,
                                   size_t threads) {
  std::string error;
  ArchiveReader reader = OpenReader(archivePath, error);
  if (!reader) return std::nullopt;
  Plan plan;
  std::set<std::string> paths, files, folders;
  std::vector<std::pair<uint64_t, size_t>> sizes;  // compressed size and index of each file
  for (size_t index = 0;; ++index) {
    std::string name;
    archive_entry* entry = NextEntry(reader.get(), index, &directory, name, error);
    if (!entry) {
      if (!error.empty() || index != directory.entries.size()) return std::nullopt;
      break;
    }
    if (index >= directory.entries.size() || RefusedType(entry) || name[0] == '/') {
      return std::nullopt;
    }
    const fs::path path = fs::path(name).lexically_normal();
    for (const fs::path& part : path) {
      if (part == "..") return std::nullopt;
    }
    std::string key = path.string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    if (!paths.insert(key).second) return std::nullopt;
    for (fs::path parent = fs::path(key).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      folders.insert(parent.string());
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      folders.insert(key);
      plan.folders.emplace_back(index, EntryCopy(archive_entry_clone(entry)));
      if (!plan.folders.back().second) return std::nullopt;
      plan.owner.push_back(-1);
    } else {
      files.insert(key);
      sizes.emplace_back(directory.entries[index].position.compressedSize, index);
      plan.owner.push_back(0);
    }
  }
  for (const std::string& file : files) {
    if (folders.contains(file)) return std::nullopt;
  }
  if (sizes.size() < 2 || threads < 2) return std::nullopt;
  // Largest first, each to the thread with the least so far; a file costs a little
  // beyond its bytes (creating it), which keeps many small files balanced too.
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  std::vector<uint64_t> load(std::min(threads, sizes.size()), 0);
  for (const auto& [size, index] : sizes) {
    const auto least = std::min_element(load.begin(), load.end());
    *least += size + 4096;
    plan.owner[index] = static_cast<int>(least - load.begin());
  }
  return plan;
}

// Gives the calling thread a current folder and umask of its own (libarchive sets the
// umask to 0 for a moment at every entry), keeping the current folder it had.
bool OwnFsState() { return ::unshare(CLONE_FS) == 0; }

// What the extraction threads share: the callbacks, called one at a time, and the first
// failure by entry index.
class Extraction {
 public:
  Extraction(const std::function<bool(size_t)>& beforeEntry, const std::function<bool()>& keepGoing)
      : beforeEntry_(beforeEntry), keepGoing_(keepGoing) {}

  bool BeforeEntry(size_t index) {
    std::lock_guard lock(callbackLock_);
    return (!beforeEntry_ || beforeEntry_(index)) && (!keepGoing_ || keepGoing_());
  }
  // Whether the entry at `index` is still to be extracted: not when one before it failed
  // (one pass would have stopped there) or the caller says stop.
  bool KeepGoing(size_t index) {
    if (index >= failedAt_.load()) return false;
    std::lock_guard lock(callbackLock_);
    return !keepGoing_ || keepGoing_();
  }
  bool Stopped(size_t index) const { return index >= failedAt_.load(); }
  // Keeps the failure of the lowest entry index: the one a single pass would report.
  void Fail(size_t index, const std::string& error) {
    std::lock_guard lock(failureLock_);
    if (index < failedAt_.load()) {
      failedAt_ = index;
      failure_ = error;
    }
  }
  std::optional<std::string> Failure() const {
    if (failedAt_.load() == SIZE_MAX) return std::nullopt;
    return failure_;
  }

 private:
  const std::function<bool(size_t)>& beforeEntry_;
  const std::function<bool()>& keepGoing_;
  std::mutex callbackLock_, failureLock_;
  std::atomic<size_t> failedAt_{SIZE_MAX};
  std::string failure_;
};

// One thread's share: walks every header in order and extracts the files it owns.
void ExtractShare(const std::string& archivePath, const std::string& prefix,
                  const ZipDirectory& directory, const Plan& plan, int share,
                  Extraction& extraction) {
  ScopedUtf8ThreadLocale utf8;
  const size_t after = directory.entries.size();  // failures that name no entry
  if (!OwnFsState()) {
    return extraction.Fail(
        0, std::string("cannot unpack on several threads: ") + std::strerror(errno));
  }
  std::string error;
  ArchiveReader reader = OpenReader(archivePath, error);
  if (!reader) return extraction.Fail(0, error);
  ArchiveWriter writer = OpenWriter(!prefix.empty());
  if (!writer) return extraction.Fail(0, "out of memory");
  for (size_t index = 0; index < plan.owner.size() && !extraction.Stopped(index); ++index) {
    std::string name;
    archive_entry* entry = NextEntry(reader.get(), index, &directory, name, error);
    if (!entry) return extraction.Fail(index, error.empty() ? "damaged archive" : error);
    if (plan.owner[index] != share) continue;
    if (!extraction.BeforeEntry(index)) return extraction.Fail(index, "stopped before " + name);
    if (auto failed = ExtractEntry(reader.get(), writer.get(), entry, name, prefix,
                                   [&] { return extraction.KeepGoing(index); })) {
      return extraction.Fail(index, *failed);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    extraction.Fail(after, ErrorOf(writer.get()));
}

// Extracts on `threads` threads: the folders first, then each thread its share of the
// files with a reader and a writer of its own. The outcome is that of ExtractHere.
ExtractResult ExtractParallel(const std::string& archivePath, const std::string& prefix,
                              size_t threads, const std::function<bool(size_t)>& beforeEntry,
                              const std::function<bool()>& keepGoing) {
  const std::optional<ZipDirectory> directory = ReadZipCentralDirectory(archivePath);
  std::optional<Plan> plan;
  if (directory) plan = PlanExtraction(archivePath, *directory, threads);
  if (!plan) return ExtractHere(archivePath, prefix, beforeEntry, keepGoing);

  ScopedUtf8ThreadLocale utf8;
  Extraction extraction(beforeEntry, keepGoing);
  // Folders are created by this writer; it is closed last, so that the folders' times
  // are set after the files in them were written. A folder that fails stops the files
  // after it only: those before it are extracted, as in one pass.
  ArchiveWriter folders = OpenWriter(!prefix.empty());
  if (!folders) return {false, "out of memory"};
  for (const auto& [index, entry] : plan->folders) {
    const std::string name = archive_entry_pathname(entry.get());
    std::optional<std::string> failed;
    if (!extraction.BeforeEntry(index)) {
      failed = "stopped before " + name;
    } else {
      failed = ExtractEntry(nullptr, folders.get(), entry.get(), name, prefix, {});
    }
    if (failed) {
      extraction.Fail(index, *failed);
      break;
    }
  }
  const int shares = *std::max_element(plan->owner.begin(), plan->owner.end()) + 1;
  {
    std::vector<std::jthread> workers;
    try {
      for (int share = 0; share < shares; ++share) {
        workers.emplace_back([&, share] {
          ExtractShare(archivePath, prefix, *directory, *plan, share, extraction);
        });
      }
    } catch (const std::system_error& e) {
      extraction.Fail(0, std::string("cannot start the extraction: ") + e.what());
    }
  }
  if (auto failure = extraction.Failure()) return {false, *failure};
  if (archive_write_close(folders.get()) != ARCHIVE_OK) return {false, ErrorOf(folders.get())};
  return {true, {}};
}

size_t AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

ExtractResult ExtractZip(const std::string& archivePath, const std::string& folder,
                         const std::function<bool(size_t index)>& beforeEntry, bool joinNames,
                         const std::function<bool()>& keepGoing, size_t threads) {
  std::error_code ec;
  const fs::path archive = fs::absolute(archivePath, ec);
  fs::create_directories(folder, ec);
  const fs::path real = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(real, ec)) return {false, "cannot create " + folder};
  if (threads == 0) threads = std::min<size_t>(AvailableCores(), kMaxUnpackThreads);
  ExtractResult result{false, "cannot start the extraction"};
  try {
    // The worker's current folder (and umask) is its own after unshare, so changing it
    // leaves the process's untouched. Several threads need that for the umask too.
    std::thread worker([&] {
      const bool own = OwnFsState();
      if (own && !joinNames && ::chdir(real.c_str()) != 0) {
        result = {false, "cannot enter " + folder + ": " + std::strerror(errno)};
        return;
      }
      const std::string prefix = own && !joinNames ? std::string() : real.string();
      result = own && threads > 1
                   ? ExtractParallel(archive.string(), prefix, threads, beforeEntry, keepGoing)
                   : ExtractHere(archive.string(), prefix, beforeEntry, keepGoing);
    });
    worker.join();
  } catch (const std::system_error&) {
  }
  return result;
}

}  // namespace vellarena
