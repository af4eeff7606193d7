// The analytics agent: device information, sessions and the event controller of one
// process, behind the three entry points of analytics.h.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/clock.h"
#include "analytics/da_log.h"
#include "analytics/da_store.h"
#include "analytics/device_info.h"
#include "analytics/event_ctrl.h"
#include "analytics/session.h"

namespace vellarena {

struct AgentOptions {
  // Parent of the "CorvaneWinDA" and "CorvaneWinDALog" folders; empty: no files at all.
  std::string dataHome;
  // Receiver setting (see CDaUploader); empty: nothing is delivered.
  std::string receiver;
  // 32 hexadecimal digits.
  std::string aesKeyHex;
  // Turned off by the user: AppLaunch leaves the component stopped and writes nothing.
  bool disabled = false;
  // Keeps a copy of every recorded event (RecordedEvents).
  bool recordForTesting = false;
  AnalyticsClock* clock = nullptr;  // null: the system clock
  DeviceSources device;
};

// The folders for an application key: state files and log. Nothing for a key that could
// name a path outside them ("/", "..", NUL).
struct AgentFolders {
  std::string state;  // <dataHome>/CorvaneWinDA/<key cut to 100>/
  std::string log;    // <dataHome>/CorvaneWinDALog/<key cut to 100>/winda_<key>.log
};
std::optional<AgentFolders> FoldersFor(const std::string& dataHome, const std::string& key);

class CDaAgent {
 public:
  explicit CDaAgent(AgentOptions options);
  ~CDaAgent();
  CDaAgent(const CDaAgent&) = delete;
  CDaAgent& operator=(const CDaAgent&) = delete;

  void AppLaunch(const std::string& key, const std::string& version, const std::string& channel);
  void TrackEvent(std::string_view name, std::string_view category, std::string_view label,
                  const EventAttributes& attributes);
  void AppExit();
  void SetForeground(bool foreground) { m_bForeground = foreground; }
  void SetResolution(int width, int height) { m_device.SetResolution(width, height); }

  bool Running();
  std::vector<RecordedEvent> Recorded();
  LaunchInfo Launch();

  CSessionMg& Sessions() { return *m_sessions; }
  CEventCtrl& Ctrl() { return *m_ctrl; }
  CDeviceInfo& Device() { return m_device; }
  CDaStore& Store() { return *m_store; }

 private:
  AgentOptions m_options;
  SystemClock m_systemClock;
  AnalyticsClock& m_clock;
  CDaLog m_log;
  CDeviceInfo m_device;
  std::unique_ptr<CDaStore> m_store;
  std::unique_ptr<CEventCtrl> m_ctrl;
  std::unique_ptr<CSessionMg> m_sessions;
  std::atomic<bool> m_bForeground{false};

  std::shared_mutex m_entryLock;  // shared: recording; exclusive: launching and exiting
  bool m_bLaunched = false;
  bool m_bExiting = false;
  bool m_bClosing = false;  // da_exit recorded: later events are ignored
  bool m_bRefused = false;  // launched with an unusable key: stays stopped
  LaunchInfo m_launch;
  std::mutex m_recordedLock;
  std::vector<RecordedEvent> m_recorded;
};

}  // namespace vellarena
