#include "analytics/analytics.h"

#include <mutex>

namespace vellarena {
namespace {

enum class State { kNotLaunched, kRunning, kStopped };

struct Agent {
  std::mutex mutex;
  State state = State::kNotLaunched;
  LaunchInfo launch;
  std::vector<RecordedEvent> events;
};

Agent& TheAgent() {
  static Agent agent;
  return agent;
}

void RecordLocked(Agent& agent, std::string_view name) {
  agent.events.push_back({std::string(name), {}, {}, {}});
}

}  // namespace

void AppLaunch(std::string_view key, std::string_view version, std::string_view channel) {
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.mutex);
  if (agent.state != State::kNotLaunched) return;
  if (key.empty()) {
    agent.state = State::kStopped;
    return;
  }
  agent.launch = {std::string(key), std::string(version), std::string(channel)};
  agent.state = State::kRunning;
  RecordLocked(agent, "da_launch");
}

void TrackEvent(std::string_view name, std::string_view category, std::string_view label,
                const EventAttributes& attributes) {
  if (name.empty()) return;
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.mutex);
  if (agent.state != State::kRunning) return;
  agent.events.push_back(
      {std::string(name), std::string(category), std::string(label), attributes});
}

void AppExit() {
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.mutex);
  if (agent.state == State::kRunning) RecordLocked(agent, "da_exit");
  agent.state = State::kStopped;
}

std::vector<RecordedEvent> RecordedEvents() {
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.mutex);
  return agent.events;
}

LaunchInfo AnalyticsLaunchInfo() {
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.mutex);
  return agent.launch;
}

void ResetAnalyticsForTesting() {
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.mutex);
  agent.state = State::kNotLaunched;
  agent.launch = {};
  agent.events.clear();
}

}  // namespace vellarena
