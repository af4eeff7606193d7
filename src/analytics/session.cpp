/*
 * Tracks stretches of use and turns the closed ones into batch text for the send thread. The
 * manager opens a session on the first event or when focus arrives, and stamps each event with the
 * clock's time. On focus loss the session starts an idle thread that waits two minutes on its wake
 * event; if nothing wakes it, the thread marks the session closed and hands it back to the
 * manager. The manager then moves it into the history, promotes any backup session to current and
 * signals the sender. GetNeedSendSessions later packs each closed history session behind its own
 * header record, and the session counter, last end time and upload number are saved through the
 * store as they change.
 */
#include "analytics/session.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

#include "analytics/da_log.h"
#include "analytics/da_store.h"
#include "analytics/device_info.h"

namespace vellarena {

// The bytes come from OpenSSL's RAND_bytes, with std::random_device as a fallback when that call
// fails; the result is printed as uppercase hex in groups of 8-4-4-4-12 characters.
std::string NewSessionUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device random;
    for (auto& byte : b) byte = static_cast<unsigned char>(random());
  }
  // The masks force the third group to start with 4 and the fourth group to start with 8, 9, A or
  // B; for example, 0xFF becomes 0x4F here and 0xBF on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The 36 characters plus the terminator fit in 40.
  char text[40];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// --- CSessionData ---

CSessionData::CSessionData(CSessionMg& manager, uint32_t number, int32_t startTime,
                           int32_t interval, std::string userId)
    : m_strUuid(NewSessionUuid()),
      m_nSessNum(number),
      m_tStartTime(startTime),
      m_nInterval(interval),
      m_strUserId(std::move(userId)),
      m_mg(manager) {}

// Setting the wake event ends an idle thread's two-minute wait early, so the join returns at once;
// the woken thread only clears m_tIdleStart.
CSessionData::~CSessionData() {
  m_wake.Set();
  if (m_idleThread.joinable()) m_idleThread.join();
}

// A thread that has set m_idleDone has finished its work and only waits to be joined, so it does
// not count as running.
bool CSessionData::IdleRunning() const { return m_idleThread.joinable() && !m_idleDone.IsSet(); }

void CSessionData::StartIdle() {
  if (IdleRunning()) return;
  // Assigning to a std::thread that is still joinable terminates the program, so a finished
  // previous idle thread is joined first.
  if (m_idleThread.joinable()) m_idleThread.join();
  {
    std::lock_guard lock(m_lock);
    if (m_nSessStatus == kClosed || m_nSessStatus == kPacked) return;
    m_nSessStatus = kIdle;
    // If the timeout fires, this time becomes the close time, so a session that sat idle for two
    // minutes ends when focus was lost, not two minutes later.
    m_tIdleStart = static_cast<int32_t>(m_mg.Clock().Now());
  }
  // Both events are reset before the new thread starts, so a wake or done signal left over from
  // the previous idle round cannot end the new wait at once.
  m_wake.Reset();
  m_idleDone.Reset();
  m_idleThread = std::thread(&CSessionData::TimeOut, this);
}

// The closing branch calls SessionClosed only after the session lock is released, because the
// manager lock must never be taken while a session lock is held.
void CSessionData::TimeOut() {
  if (m_mg.Clock().Wait(m_wake, kIdleWait)) {
    std::lock_guard lock(m_lock);
    m_tIdleStart = 0;
  } else {
    int32_t closeTime;
    {
      std::lock_guard lock(m_lock);
      m_nSessStatus = kClosed;
      // When m_tIdleStart is zero, the current clock time is used as the close time.
      m_tCloseTime = m_tIdleStart ? m_tIdleStart : static_cast<int32_t>(m_mg.Clock().Now());
      closeTime = m_tCloseTime;
    }
    m_mg.SessionClosed(this, closeTime);
  }
  // m_idleDone is set last, so Signal's one-second wait succeeds only after the thread has either
  // cleared its idle start or finished handing the session back.
  m_idleDone.Set();
}

// Callers hold the manager lock. When the wait times out, the thread is left unjoined; by then it
// has already set kClosed, so the check below returns false and FocusChanged opens a backup
// session.
bool CSessionData::Signal() {
  if (IdleRunning()) {
    m_wake.Set();
    // An idle thread that is closing the session waits for the manager lock, which our
    // caller holds; the one-second limit ends that wait.
    if (m_mg.Clock().Wait(m_idleDone, std::chrono::milliseconds(1000))) m_idleThread.join();
  } else if (m_idleThread.joinable()) {
    // The idle thread has already finished; joining it only releases the thread object.
    m_idleThread.join();
  }
  std::lock_guard lock(m_lock);
  if (m_nSessStatus == kClosed || m_nSessStatus == kPacked) {
    m_mg.Log().Write(
        "Warning: CSessionData::setSessionStatus() sess num %u , setSessionStatus working failed, "
        "for m_nSessStatus = %d!",
        m_nSessNum, m_nSessStatus);
    return false;
  }
  m_nSessStatus = kWorking;
  return true;
}

// In CloseCurrent, Signal runs first and wakes the idle thread, which clears m_tIdleStart, so the
// close time is normally the current clock time.
int32_t CSessionData::Close() {
  std::lock_guard lock(m_lock);
  m_nSessStatus = kClosed;
  m_tCloseTime = m_tIdleStart ? m_tIdleStart : static_cast<int32_t>(m_mg.Clock().Now());
  return m_tCloseTime;
}

void CSessionData::AddEvent(EventRecord record) {
  std::lock_guard lock(m_lock);
  m_events.push_back(std::move(record));
}

int CSessionData::Status() {
  std::lock_guard lock(m_lock);
  return m_nSessStatus;
}

// Each session writes one "s" line, one "e" line per event in the order they arrived, and one "c"
// line. Latitude and longitude are always 0.
std::string CSessionData::Records() {
  std::lock_guard lock(m_lock);
  std::string text = RecordWriter()
                         .Str("dataType", "s")
                         .Str("sessionUuid", m_strUuid)
                         .Num("sessionStartTime", m_tStartTime)
                         .Num("sessionNum", m_nSessNum)
                         .Num("sessionInterval", m_nInterval)
                         .Num("latitude", 0)
                         .Num("longitude", 0)
                         .Text() +
                     "\n";
  for (const EventRecord& e : m_events) {
    RecordWriter record;
    record.Str("dataType", "e")
        .Str("sessionUuid", m_strUuid)
        .Str("eventId", e.name)
        .Str("category", e.category)
        .Str("label", e.label)
        .Num("occurTime", e.occurTime)
        .Num("costTime", e.costTime)
        .Str("userId", e.userId)
        .Num("latitude", 0)
        .Num("longitude", 0);
    // The attributes key is left out entirely when there are none.
    if (!e.attributes.empty()) record.Attributes("attributes", e.attributes);
    text += record.Text() + "\n";
  }
  text += RecordWriter()
              .Str("dataType", "c")
              .Str("sessionUuid", m_strUuid)
              .Num("sessionStartTime", m_tStartTime)
              .Num("sessionCloseTime", m_tCloseTime)
              .Num("sessionTotalLength", static_cast<int64_t>(m_tCloseTime) - m_tStartTime)
              .Str("userId", m_strUserId)
              .Num("latitude", 0)
              .Num("longitude", 0)
              .Text() +
          "\n";
  return text;
}

// --- CSessionMg ---

CSessionMg::CSessionMg(AnalyticsClock& clock, CDaLog& log, CDaStore& store, CDeviceInfo& device)
    : m_clock(clock), m_log(log), m_store(store), m_device(device) {}

// The locals are declared outside the locked block, so the session destructors, which join idle
// threads, run after the guard has released m_lock. A thread that then reaches SessionClosed finds
// that its session is no longer current and only logs the fact.
CSessionMg::~CSessionMg() {
  std::unique_ptr<CSessionData> current, backup;
  std::vector<std::unique_ptr<CSessionData>> history;
  {
    std::lock_guard lock(m_lock);
    current = std::move(m_pCurSession);
    backup = std::move(m_pBackSession);
    history = std::move(m_history);
  }
  // Idle threads may still want the manager lock: end them without holding it.
}

// A last end time of 0 means there was no earlier session, and NewSession then uses an interval of
// 0.
void CSessionMg::Restore(uint32_t sessionCounter, uint32_t lastSessionEndTime) {
  std::lock_guard lock(m_lock);
  m_nSessionCounter = sessionCounter;
  m_tLastSessionEnd = lastSessionEndTime;
}

// Every caller holds m_lock. The counter is saved before the session is built. For example, a last
// end of 1000 and a current time of 1450 give an interval of 450.
std::unique_ptr<CSessionData> CSessionMg::NewSession() {
  const uint32_t number = ++m_nSessionCounter;
  m_store.UpdateState([number](StateRecord& r) { r.sessionCounter = number; });
  const auto now = static_cast<int32_t>(m_clock.Now());
  const int32_t interval = m_tLastSessionEnd ? now - static_cast<int32_t>(m_tLastSessionEnd) : 0;
  return std::make_unique<CSessionData>(*this, number, now, interval, m_strUserId);
}

// A session opened by an event starts its idle thread at once, so without focus it closes after
// two minutes. The caller's occurTime, costTime and userId are overwritten.
void CSessionMg::TrackEvent(EventRecord record) {
  std::lock_guard lock(m_lock);
  if (!m_pCurSession) {
    m_pCurSession = NewSession();
    m_pCurSession->StartIdle();
  }
  record.occurTime = static_cast<int32_t>(m_clock.Now());
  record.costTime = 0;
  record.userId = m_pCurSession->m_strUserId;
  m_pCurSession->AddEvent(std::move(record));
}

// When focus arrives and there is no current session, a working session is opened with no idle
// thread; when focus is lost and there is no current session, nothing happens. If Signal fails
// because the current session is already closed but still waiting to be handed back, one backup is
// created; SessionClosedLocked promotes it later.
void CSessionMg::FocusChanged(bool foreground) {
  std::lock_guard lock(m_lock);
  if (!m_pCurSession) {
    if (foreground) m_pCurSession = NewSession();
    return;
  }
  if (!foreground) {
    m_pCurSession->StartIdle();
    return;
  }
  if (m_pCurSession->Signal() || m_pBackSession) return;
  m_pBackSession = NewSession();
  m_log.Write(
      "Warning: CSessionMg::FocusChanged() signal failed, CurSession status %d, Sess num %u . "
      "create backstatus %p, Sess num %u!",
      m_pCurSession->Status(), m_pCurSession->m_nSessNum, static_cast<void*>(m_pBackSession.get()),
      m_pBackSession->m_nSessNum);
}

void CSessionMg::SessionClosed(CSessionData* session, int32_t closeTime) {
  std::lock_guard lock(m_lock);
  SessionClosedLocked(session, closeTime);
}

// A session that is not the current one is ignored. Otherwise the end time is saved, the manager's
// user id is copied onto the session, the session moves to the history, the backup (possibly null)
// becomes current, and the send thread is signalled.
void CSessionMg::SessionClosedLocked(CSessionData* session, int32_t closeTime) {
  if (session != m_pCurSession.get()) {
    m_log.Write("Error: CSessionMg::SessionClosed() session number %u is not the current one!",
                session->m_nSessNum);
    return;
  }
  m_tLastSessionEnd = static_cast<uint32_t>(closeTime);
  m_store.UpdateState(
      [closeTime](StateRecord& r) { r.lastSessionEndTime = static_cast<uint32_t>(closeTime); });
  session->m_strUserId = m_strUserId;
  m_history.push_back(std::move(m_pCurSession));
  m_pCurSession = std::move(m_pBackSession);
  if (m_signalSend) m_signalSend();
}

// Signal runs first so that the idle thread cannot also close the session, which would report it
// twice.
void CSessionMg::CloseCurrent() {
  std::lock_guard lock(m_lock);
  if (!m_pCurSession) return;
  m_pCurSession->Signal();
  SessionClosedLocked(m_pCurSession.get(), m_pCurSession->Close());
}

// Each call uses up one upload number, and the store keeps the next one. The device id is saved
// only when EnsureDeviceId returns true. Because this is called once per packed session, every
// session in a batch gets its own header.
std::string CSessionMg::Header() {
  const uint32_t uploadNum = m_device.m_nUploadNum++;
  m_store.UpdateState([uploadNum](StateRecord& r) { r.nextUploadNum = uploadNum + 1; });
  if (m_device.EnsureDeviceId()) {
    const std::string id = m_device.DeviceId();
    m_store.UpdateState([&id](StateRecord& r) { r.deviceId = id; });
  }
  const auto now = static_cast<int32_t>(m_clock.Now());
  m_tLastUploadTime = now;
  const LocaleRow locale = m_device.Locale();
  return RecordWriter()
      .Str("dataType", "h")
      .Num("uploadNum", uploadNum)
      .Num("uploadTime", now)
      .Num("persistedTime", m_device.m_nFirstLaunchTime)
      .Str("appKey", m_device.m_strAppKey)
      .Str("appVersion", m_device.m_strAppVersion)
      .Str("appChannel", m_device.m_strAppChannel)
      .Str("sdkVersion", m_device.m_strSdkVersion)
      .Str("deviceUdid", m_device.DeviceId())
      .Str("deviceAdid", "")
      .Str("devicePlatform", "Linux")
      .Str("deviceOs", m_device.OsNameText())
      .Str("deviceOsVersion", m_device.OsVersionText())
      .Str("deviceModel", m_device.Model())
      .Str("deviceMacAddr", m_device.Mac())
      .Str("deviceResolution", m_device.Resolution())
      .Str("deviceCarrier", "")
      .Str("deviceNetwork", "")
      .Str("localeLanguage", locale.language)
      .Str("localeCountry", locale.country)
      .Text();
}

// Records are appended to `batch`, which is not cleared. Sessions that are not closed stay in the
// history and are logged. A packed session is marked kPacked, so StartIdle and Signal leave it
// alone.
int CSessionMg::GetNeedSendSessions(std::string& batch) {
  std::vector<std::unique_ptr<CSessionData>> packed;
  {
    std::lock_guard lock(m_lock);
    for (auto it = m_history.begin(); it != m_history.end();) {
      CSessionData& session = **it;
      const int status = session.Status();
      if (status != CSessionData::kClosed) {
        m_log.Write(
            "Error: CSessionMg::GetNeedSendSessions() session number %u no need to send , status "
            "= %d!!",
            session.m_nSessNum, status);
        ++it;
        continue;
      }
      // Records takes the session lock while the manager lock is held, which is the allowed order.
      batch += Header() + "\n" + session.Records();
      {
        std::lock_guard sessionLock(session.m_lock);
        session.m_nSessStatus = CSessionData::kPacked;
      }
      packed.push_back(std::move(*it));
      it = m_history.erase(it);
    }
  }
  // A packed session's idle thread may still be on its way out through SessionClosed,
  // which needs the manager lock: the sessions end after it is released.
  return static_cast<int>(packed.size());
}

std::size_t CSessionMg::HistorySize() {
  std::lock_guard lock(m_lock);
  return m_history.size();
}

bool CSessionMg::HasCurrent() {
  std::lock_guard lock(m_lock);
  return m_pCurSession != nullptr;
}

bool CSessionMg::HasBackup() {
  std::lock_guard lock(m_lock);
  return m_pBackSession != nullptr;
}

}  // namespace vellarena
