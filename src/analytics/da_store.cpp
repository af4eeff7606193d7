/*
 * Reads and writes the two analytics files, each guarded by a leading SHA-1 digest. PutU32 and
 * GetU32 pack fixed little-endian fields: a state record is a 56-byte body after its digest, and
 * the pending file is a count followed by length-prefixed batches after its digest. Every load
 * goes through ReadOwnFile, which returns at most a bounded number of bytes. One mutex serializes
 * state access and another serializes pending access. UpdateState loads, changes and writes under
 * the state lock, so LoadStateLocked must only run with that lock held.
 */
#include "analytics/da_store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_util.h"

namespace vellarena {
namespace {

// Appends the lowest byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Inverse of PutU32: starting from the highest index and shifting left makes the byte at at+3 the
// most significant. The caller must ensure at + 4 <= in.size(), since in[] is not bounds-checked.
uint32_t GetU32(std::string_view in, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

std::string Sha1(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Each byte gives two digits, high nibble first: 0xA5 gives "A5", and a 20-byte digest gives 40
// characters.
std::string HexUpper(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::optional<std::string> ReadOwnFile(const std::string& path, std::size_t limit) {
  struct stat info {};
  const UniqueFd fd = OpenRegularFile(path, O_RDONLY, false, &info);
  // A file that belongs to another user is rejected exactly like a missing one.
  if (!fd.valid() || info.st_uid != ::geteuid()) return std::nullopt;
  return ReadAtMost(fd.get(), limit);
}

std::string CDaStore::StatePath() const { return JoinPath(m_strFolder, kStateFile); }
std::string CDaStore::PendingPath() const { return JoinPath(m_strFolder, kPendingFile); }

std::string CDaStore::EncodeState(const StateRecord& record) {
  std::string body;
  PutU32(body, record.nextUploadNum);
  PutU32(body, record.firstLaunchTime);
  // Truncating to 40 bytes and padding with NULs keeps the body at 4+4+40+4+4 = 56 bytes, which
  // gives DecodeState its fixed offsets 0, 4, 8, 48 and 52.
  std::string id = record.deviceId.substr(0, 40);
  id.resize(40, '\0');
  body += id;
  PutU32(body, record.sessionCounter);
  PutU32(body, record.lastSessionEndTime);
  return Sha1(body) + body;
}

std::optional<StateRecord> CDaStore::DecodeState(const std::string& file) {
  // A file of exactly 76 bytes passes; anything beyond the 56-byte body is ignored.
  if (file.size() < kStateFileSize) return std::nullopt;
  const std::string body = file.substr(20, kRecordSize);
  if (Sha1(body) != file.substr(0, 20)) return std::nullopt;
  StateRecord record;
  record.nextUploadNum = GetU32(body, 0);
  record.firstLaunchTime = GetU32(body, 4);
  record.deviceId = body.substr(8, 40);
  // Padding is cut at the first NUL, so "ABC" stored with 37 NULs reads back as "ABC", and a
  // 40-character id without a NUL is kept whole.
  record.deviceId.resize(
      record.deviceId.find('\0') == std::string::npos ? 40 : record.deviceId.find('\0'));
  record.sessionCounter = GetU32(body, 48);
  record.lastSessionEndTime = GetU32(body, 52);
  return record;
}

std::optional<StateRecord> CDaStore::LoadStateLocked() {
  if (m_strFolder.empty()) return std::nullopt;
  // Only the record is read: a longer file is ours with something appended, or damaged.
  const auto file = ReadOwnFile(StatePath(), kStateFileSize);
  if (!file) return std::nullopt;
  auto record = DecodeState(*file);
  // Only a file that was read but failed its digest is deleted; a missing or foreign file is left
  // alone.
  if (!record) ::unlink(StatePath().c_str());
  return record;
}

std::optional<StateRecord> CDaStore::LoadState() {
  std::lock_guard lock(m_stateLock);
  return LoadStateLocked();
}

void CDaStore::UpdateState(const std::function<void(StateRecord&)>& change) {
  std::lock_guard lock(m_stateLock);
  if (m_strFolder.empty()) return;
  // A missing or damaged record starts all zero with an empty id, so the first update creates the
  // file.
  StateRecord record = LoadStateLocked().value_or(StateRecord{});
  change(record);
  WriteFileAtomically(StatePath(), EncodeState(record), 0600);
}

std::deque<std::string> CDaStore::LoadPending() {
  std::lock_guard lock(m_pendingLock);
  std::deque<std::string> payloads;
  if (m_strFolder.empty()) return payloads;
  // A file larger than any we write is damaged: nothing of it is loaded.
  const auto file = ReadOwnFile(PendingPath(), kMaxPendingFileSize + 1);
  ::unlink(PendingPath().c_str());
  // Fewer than 21 bytes cannot hold a digest plus any data.
  if (!file || file->size() > kMaxPendingFileSize || file->size() < 21) return payloads;
  const std::string_view rest = std::string_view(*file).substr(20);
  if (Sha1(rest) != file->substr(0, 20) || rest.size() < 4) return payloads;
  const uint32_t count = GetU32(rest, 0);
  // A count of 0 or above 65535 rejects the whole file.
  if (count < 1 || count > kMaxPending) return payloads;
  std::size_t at = 4;
  // A truncated list keeps the entries that are complete: a count of 3 with only two whole entries
  // yields two.
  for (uint32_t i = 0; i < count && at + 4 <= rest.size(); ++i) {
    const uint32_t length = GetU32(rest, at);
    // The bound is written as a subtraction so that at+4+length cannot overflow; the loop
    // condition already guarantees at+4 <= rest.size().
    if (length > rest.size() - at - 4) break;
    payloads.emplace_back(rest.substr(at + 4, length));
    at += 4 + length;
  }
  return payloads;
}

void CDaStore::SavePending(const std::deque<std::string>& payloads) {
  std::lock_guard lock(m_pendingLock);
  if (m_strFolder.empty() || payloads.empty()) return;
  // The oldest batches that fit the count and the file size; the rest are dropped.
  std::size_t count = 0, size = 20 + 4;
  while (count < payloads.size() && count < kMaxPending &&
         size + 4 + payloads[count].size() <= kMaxPendingFileSize) {
    size += 4 + payloads[count++].size();
  }
  // When even the oldest batch exceeds the limit, nothing is written.
  if (count == 0) return;
  std::string rest;
  rest.reserve(size - 20);
  PutU32(rest, static_cast<uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    PutU32(rest, static_cast<uint32_t>(payloads[i].size()));
    rest += payloads[i];
  }
  WriteFileAtomically(PendingPath(), Sha1(rest) + rest, 0600);
}

}  // namespace vellarena
