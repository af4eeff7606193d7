// The three entry points of the usage-analytics component. None of them reports a
// failure or waits for the network; TrackEvent may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellarena {

using EventAttributes = std::vector<std::pair<std::string, std::string>>;

// Starts the component once per process. An empty key leaves it stopped.
void AppLaunch(std::string_view key, std::string_view version, std::string_view channel);
// Records a named event. Ignored before AppLaunch, after AppExit, or with an empty name.
void TrackEvent(std::string_view name, std::string_view category = {}, std::string_view label = {},
                const EventAttributes& attributes = {});
// Stops the component; later events are ignored.
void AppExit();

struct RecordedEvent {
  std::string name;
  std::string category;
  std::string label;
  EventAttributes attributes;
};

struct LaunchInfo {
  std::string key;
  std::string version;
  std::string channel;
};

// What the component holds in memory: the events recorded so far and the launch
// arguments (empty key when not launched).
std::vector<RecordedEvent> RecordedEvents();
LaunchInfo AnalyticsLaunchInfo();
// Tests only: back to the state before AppLaunch.
void ResetAnalyticsForTesting();

}  // namespace vellarena
