/*
 * Exercises the public analytics calls through the events they record: nothing is kept before
 * AppLaunch or after AppExit, an empty key keeps the component off, and two threads recording at
 * once lose no event. Each test first calls ResetAnalyticsForTesting so earlier tests leave no
 * recorded events behind.
 */
#include "analytics/analytics.h"

#include <thread>

#include <gtest/gtest.h>

namespace vellarena {
namespace {

// Event names in recording order, so a whole expected sequence can be compared at once.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& e : RecordedEvents()) names.push_back(e.name);
  return names;
}

TEST(Analytics, EventsOnlyBetweenLaunchAndExit) {
  ResetAnalyticsForTesting();
  TrackEvent("before_launch");
  AppLaunch("QK-2639-7AE1C05B94DD", "1.0.8", "official");
  // An empty name is dropped: it is missing from the expected list.
  TrackEvent("");
  TrackEvent("install_trynow");
  TrackEvent("install_shortcut", "", "", {{"checked", "1"}});
  AppLaunch("other", "2", "x");  // a second launch restarts nothing; it records da_launch
  AppExit();
  TrackEvent("after_exit");
  EXPECT_EQ(Names(), (std::vector<std::string>{"da_launch", "install_trynow", "install_shortcut",
                                               "da_launch", "da_exit"}));
  // Index 2 is install_shortcut, the only event given attributes.
  EXPECT_EQ(RecordedEvents()[2].attributes, (EventAttributes{{"checked", "1"}}));
  EXPECT_EQ(AnalyticsLaunchInfo().channel, "official");
}

TEST(Analytics, EmptyKeyLeavesTheComponentStopped) {
  ResetAnalyticsForTesting();
  AppLaunch("", "1.0.8", "official");
  TrackEvent("ignored");
  AppExit();
  EXPECT_TRUE(RecordedEvents().empty());
}

TEST(Analytics, ConcurrentRecordingLosesNothing) {
  ResetAnalyticsForTesting();
  AppLaunch("key", "1.0.8", "official");
  constexpr int kPerThread = 2000;
  auto record = [](const char* name) {
    for (int i = 0; i < kPerThread; ++i) TrackEvent(name);
  };
  std::thread ui(record, "ui");
  std::thread install(record, "install");
  ui.join();
  install.join();
  int ui_count = 0, install_count = 0;
  for (const auto& name : Names()) {
    ui_count += name == "ui";
    install_count += name == "install";
  }
  EXPECT_EQ(ui_count, kPerThread);
  EXPECT_EQ(install_count, kPerThread);
  ResetAnalyticsForTesting();
}

}  // namespace
}  // namespace vellarena
