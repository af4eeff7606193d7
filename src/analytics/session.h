// Sessions: stretches of use that begin with the first event or when a window of the
// program gains the foreground, and close two minutes after it last lost it. Closed
// sessions wait in the manager's history until the send thread packs them.
//
// Locks: the manager lock is taken before a session lock, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/batch.h"
#include "analytics/clock.h"

namespace vellarena {

class CDaLog;
class CDaStore;
class CDeviceInfo;
class CSessionMg;

struct EventRecord {
  std::string name;
  std::string category;
  std::string label;
  int32_t occurTime = 0;
  int32_t costTime = 0;
  std::string userId;
  EventAttributes attributes;
};

class CSessionData {
 public:
  enum Status { kNew = 0, kWorking = 1, kIdle = 2, kClosed = 3, kPacked = 4 };
  static constexpr std::chrono::milliseconds kIdleWait{120000};

  CSessionData(CSessionMg& manager, uint32_t number, int32_t startTime, int32_t interval,
               std::string userId);
  ~CSessionData();  // waits for the idle thread
  CSessionData(const CSessionData&) = delete;
  CSessionData& operator=(const CSessionData&) = delete;

  // Starts the idle thread unless it runs.
  void StartIdle();
  // Ends a running idle thread (waiting up to one second), then makes the session
  // working again; false when it is already closed or packed.
  bool Signal();
  // Closes the session now; returns its close time.
  int32_t Close();
  void AddEvent(EventRecord record);
  int Status();

  // The session's records: start, events, close (each followed by "\n"), for the batch.
  std::string Records();

  const std::string m_strUuid;
  const uint32_t m_nSessNum;
  const int32_t m_tStartTime;
  const int32_t m_nInterval;
  std::string m_strUserId;  // under the manager lock

 private:
  friend class CSessionMg;
  void TimeOut();
  bool IdleRunning() const;

  CSessionMg& m_mg;
  std::mutex m_lock;  // status, events, times
  int m_nSessStatus = kWorking;
  int32_t m_tCloseTime = 0;
  int32_t m_tIdleStart = 0;
  std::vector<EventRecord> m_events;
  std::thread m_idleThread;
  WaitEvent m_wake{true};
  WaitEvent m_idleDone{true, true};
};

class CSessionMg {
 public:
  CSessionMg(AnalyticsClock& clock, CDaLog& log, CDaStore& store, CDeviceInfo& device);
  ~CSessionMg();

  // Called when a session has closed (for the send thread).
  void SetSendSignal(std::function<void()> signal) { m_signalSend = std::move(signal); }
  // Counter and last end time from the state file.
  void Restore(uint32_t sessionCounter, uint32_t lastSessionEndTime);

  void TrackEvent(EventRecord record);
  void FocusChanged(bool foreground);
  // The idle thread of `session` timed out.
  void SessionClosed(CSessionData* session, int32_t closeTime);
  // AppExit: closes the current session.
  void CloseCurrent();
  // Packs every closed session of the history into `batch`; the number packed.
  int GetNeedSendSessions(std::string& batch);
  // The last uploadTime written into a header record in this run; 0 before.
  int32_t LastUploadTime() const { return m_tLastUploadTime; }

  // For tests and diagnostics.
  std::size_t HistorySize();
  bool HasCurrent();
  bool HasBackup();
  uint32_t SessionCounter() const { return m_nSessionCounter; }

  AnalyticsClock& Clock() { return m_clock; }
  CDaLog& Log() { return m_log; }

 private:
  std::unique_ptr<CSessionData> NewSession();
  void SessionClosedLocked(CSessionData* session, int32_t closeTime);
  std::string Header();

  AnalyticsClock& m_clock;
  CDaLog& m_log;
  CDaStore& m_store;
  CDeviceInfo& m_device;
  std::function<void()> m_signalSend;

  std::mutex m_lock;
  std::unique_ptr<CSessionData> m_pCurSession;
  std::unique_ptr<CSessionData> m_pBackSession;
  std::vector<std::unique_ptr<CSessionData>> m_history;
  std::string m_strUserId;
  uint32_t m_tLastSessionEnd = 0;
  std::atomic<uint32_t> m_nSessionCounter{0};
  std::atomic<int32_t> m_tLastUploadTime{0};
};

// A new session identifier: 16 random bytes as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::string NewSessionUuid();

}  // namespace vellarena
