// The analytics files: the state file "daEvc.dat" (SHA-1 of a 56-byte record, then the
// record) and the pending-upload file "daMetr.dat" (SHA-1, count, length-prefixed
// encrypted batches). Both are replaced atomically (new file + rename); a short or damaged
// file is deleted. Failures are silent: the component keeps what it has in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellarena {

struct StateRecord {
  uint32_t nextUploadNum = 0;
  uint32_t firstLaunchTime = 0;
  std::string deviceId;  // ASCII, at most 40 characters
  uint32_t sessionCounter = 0;
  uint32_t lastSessionEndTime = 0;
};

class CDaStore {
 public:
  static constexpr char kStateFile[] = "daEvc.dat";
  static constexpr char kPendingFile[] = "daMetr.dat";
  static constexpr std::size_t kRecordSize = 56;
  static constexpr std::size_t kStateFileSize = 20 + kRecordSize;
  static constexpr uint32_t kMaxPending = 65535;
  // The pending file never grows beyond this; a larger one is not ours and is deleted
  // unloaded. Far above what an installer's sessions produce (a few KiB per batch).
  static constexpr std::size_t kMaxPendingFileSize = 16 << 20;

  // `folder` holds both files and exists; empty: every operation does nothing.
  explicit CDaStore(std::string folder) : m_strFolder(std::move(folder)) {}

  // The stored record; nothing when the file is missing, short or damaged (then deleted).
  std::optional<StateRecord> LoadState();
  // Loads the record (all zero when there is none), changes it and writes it back.
  void UpdateState(const std::function<void(StateRecord&)>& change);

  // The stored batches in file order; the file is deleted whatever its content.
  std::deque<std::string> LoadPending();
  // Writes the oldest batches, at most 65,535 and kMaxPendingFileSize bytes in all; an
  // empty list writes nothing.
  void SavePending(const std::deque<std::string>& payloads);

  std::string StatePath() const;
  std::string PendingPath() const;

  static std::string EncodeState(const StateRecord& record);
  static std::optional<StateRecord> DecodeState(const std::string& file);

 private:
  std::optional<StateRecord> LoadStateLocked();

  const std::string m_strFolder;
  std::mutex m_stateLock;
  std::mutex m_pendingLock;
};

// SHA-1 of `data` as raw bytes and as 40 upper-case hexadecimal digits.
std::string Sha1(std::string_view data);
std::string HexUpper(const std::string& bytes);

// The first `limit` bytes of a regular file of the user's, opened without following a
// link or waiting on a FIFO; nothing otherwise.
std::optional<std::string> ReadOwnFile(const std::string& path, std::size_t limit);

}  // namespace vellarena
