/*
 * Keeps one CDaAgent per process behind a mutex-guarded holder and forwards each free entry point
 * to it. Agent() builds the agent lazily from the deployment settings and the XDG data folder on
 * first use. ResetAnalyticsForTesting swaps in a recording-only agent, so later calls reach the
 * new one.
 */
#include "analytics/analytics.h"

#include <memory>
#include <mutex>

#include "analytics/agent.h"
#include "config/deployment.h"
#include "net/fetch.h"
#include "util/xdg_dirs.h"

namespace vellarena {
namespace {

// The process's agent, made from the deployment settings on first use. Tests replace it.
struct Holder {
  std::mutex mutex;
  std::shared_ptr<CDaAgent> agent;
};

Holder& TheHolder() {
  static Holder holder;
  return holder;
}

std::shared_ptr<CDaAgent> Agent() {
  Holder& holder = TheHolder();
  std::lock_guard lock(holder.mutex);
  if (!holder.agent) {
    const Deployment deployment = GetDeployment();
    AgentOptions options;
    options.dataHome = XdgDataHome();
    options.receiver = deployment.analyticsHost;
    options.aesKeyHex = deployment.analyticsAesKey;
    options.disabled = !deployment.analyticsEnabled;
    holder.agent = std::make_shared<CDaAgent>(std::move(options));
  }
  return holder.agent;
}

}  // namespace

void AppLaunch(std::string_view key, std::string_view version, std::string_view channel) {
  // The network layer's events reach the component from now on.
  SetFetchEventSink([](std::string_view name) { TrackEvent(name); });
  Agent()->AppLaunch(std::string(key), std::string(version), std::string(channel));
}

void TrackEvent(std::string_view name, std::string_view category, std::string_view label,
                const EventAttributes& attributes) {
  if (name.empty()) return;
  Agent()->TrackEvent(name, category, label, attributes);
}

void AppExit() { Agent()->AppExit(); }

void SetAnalyticsForeground(bool foreground) { Agent()->SetForeground(foreground); }

void SetAnalyticsScreenSize(int width, int height) { Agent()->SetResolution(width, height); }

void ResetAnalyticsForTesting() {
  AgentOptions options;
  // AppLaunch refuses a key that ParseKey rejects, so the test agent gets one of 32 hexadecimal
  // digits.
  options.aesKeyHex = std::string(32, '0');
  options.recordForTesting = true;
  auto fresh = std::make_shared<CDaAgent>(std::move(options));
  std::shared_ptr<CDaAgent> old;
  {
    Holder& holder = TheHolder();
    std::lock_guard lock(holder.mutex);
    // `old` keeps the replaced agent alive until this block ends, so its destructor, which ends
    // the agent's threads, runs after holder.mutex is released.
    old = std::exchange(holder.agent, std::move(fresh));
  }
}

std::vector<RecordedEvent> RecordedEvents() { return Agent()->Recorded(); }

LaunchInfo AnalyticsLaunchInfo() { return Agent()->Launch(); }

}  // namespace vellarena
