// The event controller: the focus-polling thread and the send thread. Batches that cannot
// be delivered wait in the pending list, are retried after every two-minute polling cycle
// and when a session closes, and are saved in "daMetr.dat" at exit.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "analytics/batch.h"
#include "analytics/clock.h"
#include "analytics/uploader.h"

namespace vellarena {

class CDaLog;
class CDaStore;
class CSessionMg;

class CEventCtrl {
 public:
  static constexpr int kPollsPerCycle = 120;
  static constexpr std::chrono::milliseconds kPoll{1000};
  static constexpr std::chrono::milliseconds kPollStopWait{2000};
  static constexpr std::chrono::milliseconds kSendStopWait{5000};

  CEventCtrl(AnalyticsClock& clock, CDaLog& log, CDaStore& store, CSessionMg& sessions,
             const std::string& receiver, const std::string& aesKeyHex);
  ~CEventCtrl();  // stops without saving (Stop saves)

  // Whether a window of the program has the foreground; polled once per second.
  void SetForegroundSource(std::function<bool()> source) { m_foreground = std::move(source); }

  void LoadPending();
  void StartPolling();
  void SignalSend();
  // Stops polling, gives a running send its last chance, saves what was not delivered.
  void Stop();

  // Ends both threads at once (a running transfer is aborted) without saving anything.
  void EndThreads();

  std::size_t PendingCount();
  bool Sending();
  CDaUploader& Uploader() { return m_uploader; }
  CDaEncryptor& Encryptor() { return m_encryptor; }

 private:
  void CheckWnds();
  void StartSends();
  void SendOnce();

  AnalyticsClock& m_clock;
  CDaLog& m_log;
  CDaStore& m_store;
  CSessionMg& m_sessions;
  CDaUploader m_uploader;
  CDaEncryptor m_encryptor;
  std::function<bool()> m_foreground;

  std::mutex m_lock;  // pending list
  std::deque<std::string> m_pending;

  std::mutex m_sendLock;  // send thread
  std::thread m_sendThread;
  bool m_bSendRunning = false;
  bool m_bSendAgain = false;  // signalled while running
  bool m_bStopped = false;
  WaitEvent m_sendDone{true, true};

  WaitEvent m_stop{true};
  WaitEvent m_pollDone{true, true};
  std::thread m_pollThread;
};

}  // namespace vellarena
