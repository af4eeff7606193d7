/*
 * Moves encrypted session batches from the session manager to the receiver. The polling thread
 * reports foreground changes and, once per cycle, wakes the send thread while batches wait. The
 * send thread uploads the pending list oldest first, then packs, gzips and encrypts new sessions,
 * queueing a batch that fails. m_lock guards m_pending, and m_sendLock guards the running, again
 * and stopped flags, so at most one send thread runs and a signal during a run triggers another
 * pass. Stop ends both threads within bounded waits and saves the list; EndThreads only ends the
 * threads.
 */
#include "analytics/event_ctrl.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "analytics/da_log.h"
#include "analytics/da_store.h"
#include "analytics/session.h"

namespace vellarena {

CEventCtrl::CEventCtrl(AnalyticsClock& clock, CDaLog& log, CDaStore& store, CSessionMg& sessions,
                       const std::string& receiver, const std::string& aesKeyHex)
    : m_clock(clock),
      m_log(log),
      m_store(store),
      m_sessions(sessions),
      m_uploader(receiver),
      m_encryptor(aesKeyHex) {}

CEventCtrl::~CEventCtrl() { EndThreads(); }

// Loaded batches go after anything already queued; the store deleted its file, so they live only
// in memory until Stop saves them.
void CEventCtrl::LoadPending() {
  std::deque<std::string> loaded = m_store.LoadPending();
  std::lock_guard lock(m_lock);
  for (auto& payload : loaded) m_pending.push_back(std::move(payload));
}

std::size_t CEventCtrl::PendingCount() {
  std::lock_guard lock(m_lock);
  return m_pending.size();
}

bool CEventCtrl::Sending() {
  std::lock_guard lock(m_sendLock);
  return m_bSendRunning;
}

void CEventCtrl::StartPolling() {
  // A second call while the thread object is joinable does nothing.
  if (m_pollThread.joinable()) return;
  m_pollDone.Reset();
  m_pollThread = std::thread([this] {
    CheckWnds();
    m_pollDone.Set();
  });
}

void CEventCtrl::CheckWnds() {
  // previous starts false, so a window that is already in the foreground is reported on the first
  // poll.
  bool previous = false;
  for (;;) {
    for (int i = 0; i < kPollsPerCycle; ++i) {
      // Without a callback, the window counts as never being in the foreground.
      const bool foreground = m_foreground && m_foreground();
      if (foreground != previous) {
        previous = foreground;
        m_sessions.FocusChanged(foreground);
      }
      // Each wait both paces the polling and ends the thread as soon as m_stop is set.
      if (m_clock.Wait(m_stop, kPoll)) return;
    }
    if (PendingCount() > 0) {
      m_log.Write("CEventCtrl::CheckWnds() wake up the send thread.");
      SignalSend();
    }
  }
}

void CEventCtrl::SignalSend() {
  m_log.Write("CEventCtrl::SignalSend() in");
  std::lock_guard lock(m_sendLock);
  // After Stop or EndThreads, no new send thread is started.
  if (m_bStopped) return;
  if (m_bSendRunning) {
    // The running thread reads this flag under the same lock before it exits, so a request is
    // never lost between its last pass and its exit.
    m_bSendAgain = true;
    return;
  }
  // m_bSendRunning is false, so the old thread has already cleared it and only returns; this join
  // does not wait long.
  if (m_sendThread.joinable()) m_sendThread.join();  // finished: it only returns
  m_bSendRunning = true;
  m_sendDone.Reset();
  m_sendThread = std::thread(&CEventCtrl::StartSends, this);
}

void CEventCtrl::StartSends() {
  m_log.Write("CEventCtrl::StartSends() in threadid = %ld",
              static_cast<long>(::syscall(SYS_gettid)));
  for (;;) {
    SendOnce();
    // A session that closed while this thread was past packing would otherwise wait
    // for the next polling cycle, or be lost at exit: go round once more.
    std::lock_guard lock(m_sendLock);
    // Checked and cleared under m_sendLock, the lock SignalSend uses, so this flag and
    // m_bSendRunning change together.
    if (!m_bSendAgain) {
      m_log.Write("CEventCtrl::StartSends() exit");
      m_bSendRunning = false;
      m_sendDone.Set();
      return;
    }
    m_bSendAgain = false;
  }
}

void CEventCtrl::SendOnce() {
  // Oldest first; only this thread removes from the list, so its front stays put while
  // the lock is released for the transfer.
  bool pendingFailed = false;
  // The front is copied under the lock and uploaded outside it.
  for (;;) {
    std::string payload;
    {
      std::lock_guard lock(m_lock);
      if (m_pending.empty()) break;
      payload = m_pending.front();
    }
    const int result = m_uploader.Upload(payload, m_sessions.LastUploadTime());
    m_log.Write("CEventCtrl::vSendHisSess() HttpSend history bufsize %zu, result %d",
                payload.size(), result);
    // The failed batch stays at the front, so order is kept for the next pass.
    if (result != 0) {
      m_log.Write(
          "Error: CEventCtrl::vSendHisSess() Send histroy failed, no need to send others!!");
      pendingFailed = true;
      break;
    }
    std::lock_guard lock(m_lock);
    m_pending.pop_front();
  }

  std::string batch;
  if (const int count = m_sessions.GetNeedSendSessions(batch); count > 0) {
    m_log.Write("CEventCtrl::StartSends() Can send session count : %d", count);
    const std::string gzip = GzipFrame(batch);
    const std::string payload = gzip.empty() ? std::string() : m_encryptor.Encrypt(gzip);
    // After a pending failure the new batch is not tried; it is queued behind the older ones. An
    // empty payload, from gzip or encryption, is only logged.
    if (!payload.empty() && !pendingFailed &&
        m_uploader.Upload(payload, m_sessions.LastUploadTime()) == 0) {
      m_log.Write("CEventCtrl::StartSends() Send current success.");
    } else {
      m_log.Write("Error: CEventCtrl::StartSends() Send current failed, save to history!!");
      if (payload.empty()) {
        m_log.Write("Error: CEventCtrl::StartSends() buf null failed %zu = %p!!", payload.size(),
                    static_cast<const void*>(nullptr));
      } else {
        std::lock_guard lock(m_lock);
        m_pending.push_back(payload);
      }
    }
  }
}

void CEventCtrl::Stop() {
  m_stop.Set();
  // The poll thread is joined only if it finished within kPollStopWait; otherwise it is left to
  // EndThreads.
  if (m_pollThread.joinable() && m_clock.Wait(m_pollDone, kPollStopWait)) m_pollThread.join();
  bool running;
  {
    std::lock_guard lock(m_sendLock);
    m_bStopped = true;
    running = m_bSendRunning;
  }
  // The last chance of a running send; then its transfer is ended through libcurl and
  // what it had not delivered joins the pending list.
  if (running && !m_clock.Wait(m_sendDone, kSendStopWait)) m_uploader.Abort();
  // After Abort, this join still waits for the upload call to return.
  if (m_sendThread.joinable()) m_sendThread.join();
  std::deque<std::string> pending;
  {
    std::lock_guard lock(m_lock);
    // Swapped out under the lock, so the save runs without holding it; only the oldest batches
    // within the store's limits persist.
    pending.swap(m_pending);
  }
  m_store.SavePending(pending);
}

void CEventCtrl::EndThreads() {
  m_stop.Set();
  {
    std::lock_guard lock(m_sendLock);
    m_bStopped = true;
  }
  // Any transfer is cut off at once, without the grace wait, and the pending list is not saved
  // here.
  m_uploader.Abort();
  if (m_sendThread.joinable()) m_sendThread.join();
  if (m_pollThread.joinable()) m_pollThread.join();
}

}  // namespace vellarena
