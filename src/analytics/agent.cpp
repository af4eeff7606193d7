#include "analytics/agent.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "util/file_util.h"

namespace vellarena {
namespace {

// Creates `base` with its missing parents (a fresh home has no ~/.local), then each
// missing level below it, every new folder one only the user can enter; false when a
// level cannot be made.
bool MakeFolders(const std::string& base, std::initializer_list<std::string> levels) {
  std::string path = base;
  if (!CreateFolders(path, 0700)) return false;
  for (const auto& level : levels) {
    path = JoinPath(path, level);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::optional<AgentFolders> FoldersFor(const std::string& dataHome, const std::string& key) {
  if (dataHome.empty() || key.find('/') != std::string::npos ||
      key.find("..") != std::string::npos || key.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const std::string cut = key.substr(0, 100);
  if (cut.empty() || cut == ".") return std::nullopt;
  return AgentFolders{dataHome + "/CorvaneWinDA/" + cut + "/",
                      dataHome + "/CorvaneWinDALog/" + cut + "/winda_" + key + ".log"};
}

CDaAgent::CDaAgent(AgentOptions options)
    : m_options(std::move(options)),
      m_clock(m_options.clock ? *m_options.clock : m_systemClock),
      m_log(m_clock),
      m_device(m_options.device) {}

CDaAgent::~CDaAgent() {
  // Threads first: the send and polling threads use the sessions, and idle threads that
  // end with the sessions ask the (then stopped) controller to send. Nothing is saved:
  // a process that ends without AppExit loses its current session.
  if (m_ctrl) m_ctrl->EndThreads();
  m_sessions.reset();
  m_ctrl.reset();
}

void CDaAgent::AppLaunch(const std::string& key, const std::string& version,
                         const std::string& channel) {
  {
    std::unique_lock lock(m_entryLock);
    if (m_options.disabled || m_bRefused) return;
    const auto folders = FoldersFor(m_options.dataHome, key);
    if (folders && MakeFolders(m_options.dataHome, {"CorvaneWinDALog", key.substr(0, 100)})) {
      m_log.Open(folders->log);
    }
    unsigned char aesKey[16];
    const bool keyUsable = CDaEncryptor::ParseKey(m_options.aesKeyHex, aesKey);
    OPENSSL_cleanse(aesKey, sizeof aesKey);
    if (key.empty() || (!folders && !m_options.dataHome.empty()) || !keyUsable) {
      // Stopped for good: nothing could be stored or delivered safely.
      if (!m_bLaunched) m_bExiting = m_bRefused = true;
      return;
    }
    // The key is a deployment setting and stays out of the log.
    m_log.Write("AppLaunch() Appkey:%s, AppVersion:%s, AppChannel:%s", "(set)", version.c_str(),
                channel.c_str());
    if (m_bExiting) return;
    if (!m_bLaunched) {
      std::string stateFolder;
      if (folders && MakeFolders(m_options.dataHome, {"CorvaneWinDA", key.substr(0, 100)})) {
        stateFolder = folders->state;
      }
      m_store = std::make_unique<CDaStore>(stateFolder);
      m_sessions = std::make_unique<CSessionMg>(m_clock, m_log, *m_store, m_device);
      m_ctrl = std::make_unique<CEventCtrl>(m_clock, m_log, *m_store, *m_sessions,
                                            m_options.receiver, m_options.aesKeyHex);
      m_sessions->SetSendSignal([ctrl = m_ctrl.get()] { ctrl->SignalSend(); });
      m_ctrl->SetForegroundSource([this] { return m_bForeground.load(); });

      if (const auto state = m_store->LoadState()) {
        if (state->nextUploadNum > 0) m_device.m_nUploadNum = state->nextUploadNum;
        m_device.m_nFirstLaunchTime = state->firstLaunchTime;
        if (!state->deviceId.empty()) m_device.SetDeviceId(state->deviceId);
        m_sessions->Restore(state->sessionCounter, state->lastSessionEndTime);
      }
      m_ctrl->LoadPending();
      // The application's texts are in place before any thread of the component reads them.
      m_device.SetApp(key, version, channel);
      m_ctrl->Uploader().m_strSdkVersion = m_device.m_strSdkVersion;
      m_ctrl->Uploader().m_strHashedKey = m_device.m_strHashedKey;
      m_ctrl->StartPolling();
      if (m_device.m_nFirstLaunchTime == 0) {
        const auto now = static_cast<uint32_t>(m_clock.Now());
        m_device.m_nFirstLaunchTime = now;
        m_store->UpdateState([now](StateRecord& r) { r.firstLaunchTime = now; });
      }
      m_launch = {key, version, channel};
      m_bLaunched = true;
    }
  }
  TrackEvent("da_launch", {}, {}, {});
}

void CDaAgent::TrackEvent(std::string_view name, std::string_view category, std::string_view label,
                          const EventAttributes& attributes) {
  if (name.empty()) return;
  std::shared_lock lock(m_entryLock);
  if (!m_bLaunched || m_bExiting || m_bClosing) return;
  EventRecord record{std::string(name), std::string(category), std::string(label), 0, 0, {},
                     attributes};
  if (m_options.recordForTesting) {
    std::lock_guard recorded(m_recordedLock);
    m_recorded.push_back({record.name, record.category, record.label, attributes});
  }
  m_sessions->TrackEvent(std::move(record));
}

void CDaAgent::AppExit() {
  {
    std::shared_lock lock(m_entryLock);
    if (!m_bLaunched || m_bExiting || m_bClosing) return;
  }
  m_log.Write("AppExit() in");
  TrackEvent("da_exit", {}, {}, {});
  {
    std::unique_lock lock(m_entryLock);
    if (m_bClosing) return;  // another thread is exiting
    m_bClosing = true;
  }
  m_ctrl->Uploader().SetExiting();
  m_sessions->CloseCurrent();
  m_ctrl->Stop();
  {
    std::unique_lock lock(m_entryLock);
    m_bLaunched = false;
    m_bExiting = true;
  }
  m_log.Write("AppExit() Exit");
}

bool CDaAgent::Running() {
  std::shared_lock lock(m_entryLock);
  return m_bLaunched && !m_bExiting && !m_bClosing;
}

std::vector<RecordedEvent> CDaAgent::Recorded() {
  std::lock_guard lock(m_recordedLock);
  return m_recorded;
}

LaunchInfo CDaAgent::Launch() {
  std::shared_lock lock(m_entryLock);
  return m_launch;
}

}  // namespace vellarena
