// The three entry points of the usage-analytics component. None of them reports a
// failure or waits for the network; TrackEvent may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellarena {

using EventAttributes = std::vector<std::pair<std::string, std::string>>;

// Starts the component once per process. An empty key leaves it stopped, and so do
// DO_NOT_TRACK=1 and --no-analytics (the deployment's analyticsEnabled).
void AppLaunch(std::string_view key, std::string_view version, std::string_view channel);
// Records a named event. Ignored before AppLaunch, after AppExit, or with an empty name.
void TrackEvent(std::string_view name, std::string_view category = {}, std::string_view label = {},
                const EventAttributes& attributes = {});
// Stops the component; later events are ignored. Waits at most about five seconds for a
// running upload; what was not delivered is kept for the next run.
void AppExit();

// Reports from the window: whether one of the program's windows has the foreground (a
// session begins when it gains it and ends two minutes after it lost it), and the size
// of the primary screen.
void SetAnalyticsForeground(bool foreground);
void SetAnalyticsScreenSize(int width, int height);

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

// Tests only. ResetAnalyticsForTesting ends the process's component (without saving or
// sending) and replaces it with one that writes no files, delivers nothing and keeps a
// copy of every recorded event, which RecordedEvents returns; AnalyticsLaunchInfo gives
// the arguments of its AppLaunch (empty key when not launched).
void ResetAnalyticsForTesting();
std::vector<RecordedEvent> RecordedEvents();
LaunchInfo AnalyticsLaunchInfo();

}  // namespace vellarena
