// Sessions, their timing on a hand-moved clock, and the batches built from them.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/da_log.h"
#include "analytics/da_store.h"
#include "analytics/device_info.h"
#include "analytics/session.h"
#include "analytics_support.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::FakeClock;

// Starting time of the fake clock in seconds; expected times below are offsets from it.
constexpr int64_t kStart = 1'700'000'000;

// A session manager with its store and log in a temporary folder.
struct Sessions {
  testing::TempDir dir;
  FakeClock clock{kStart};
  CDaLog log{clock};
  CDaStore store{dir.path().string()};
  // Every file source points at a missing path, so device fields come from the fixed release,
  // machine and locale: deviceOs Linux 64bits, deviceOsVersion 6.1.0, model Desktop and an empty
  // MAC.
  CDeviceInfo device{DeviceSources{.osReleaseFile = (dir / "none").string(),
                                   .powerSupplyDir = (dir / "none").string(),
                                   .netDir = (dir / "none").string(),
                                   .kernelRelease = "6.1.0-18-amd64",
                                   .machine = "x86_64",
                                   .locale = "en_US.UTF-8"}};
  std::atomic<int> sendSignals{0};
  std::unique_ptr<CSessionMg> mg;

  // Mirrors a launch: open the log, seed the state file if asked, build the manager, restore its
  // counter and upload number from what the store loads back, and set the app last.
  explicit Sessions(const std::optional<StateRecord>& stored = std::nullopt) {
    log.Open((dir / "winda.log").string());
    if (stored) store.UpdateState([&](StateRecord& r) { r = *stored; });
    mg = std::make_unique<CSessionMg>(clock, log, store, device);
    mg->SetSendSignal([this] { ++sendSignals; });
    if (const auto state = store.LoadState()) {
      mg->Restore(state->sessionCounter, state->lastSessionEndTime);
      // A zero stored upload number leaves the device's own start, which is 1 in
      // RecordsCarryEveryMemberInOrder.
      if (state->nextUploadNum) device.m_nUploadNum = state->nextUploadNum;
    }
    device.SetApp("QK-1", "1.0.8", "official");
  }

  void Track(const std::string& name, EventAttributes attributes = {}) {
    mg->TrackEvent({name, "", "", 0, 0, "", std::move(attributes)});
  }
  // Moves the clock; `idle` idle threads must be waiting first.
  void Pass(seconds by, int idle = 0) {
    // FakeClock measures a wait's deadline from the time it begins, so advancing before the idle
    // thread waits would push its close later.
    if (idle) clock.AwaitWaiters(idle);
    clock.Advance(by);
  }
  // Closing happens on the idle thread, so the history size is polled in real time.
  bool ClosedCount(std::size_t n) {
    return testing::Eventually([&] { return mg->HistorySize() == n; });
  }
  // Checks the session count GetNeedSendSessions reports, parses each batch line as one JSON
  // record, and requires a trailing newline on any non-empty batch.
  std::vector<json> Batch(int expectedSessions) {
    std::string batch;
    EXPECT_EQ(mg->GetNeedSendSessions(batch), expectedSessions);
    std::vector<json> records;
    for (const auto& line : testing::Lines(batch)) records.push_back(json::parse(line));
    EXPECT_TRUE(batch.empty() || batch.back() == '\n');
    return records;
  }
};

TEST(Sessions, FirstEventMakesAnIdleSessionNumberedAfterTheStoredCounter) {
  Sessions s(StateRecord{.sessionCounter = 7});
  s.Track("da_launch");
  // Stored counter 7 plus one.
  EXPECT_EQ(s.mg->SessionCounter(), 8u);
  EXPECT_EQ(s.store.LoadState()->sessionCounter, 8u);  // written at once
  ASSERT_TRUE(s.mg->HasCurrent());
  s.Track("install_now");
  // Created by an event, it is idle at once and closes 120 s after its creation, with its
  // creation time as close time, whatever was recorded meanwhile.
  s.Pass(seconds(60), 1);
  s.Track("install_trynow");
  // 60 + 59 = 119 seconds: still open; the next second reaches 120 and closes it.
  s.Pass(seconds(59));
  EXPECT_EQ(s.mg->HistorySize(), 0u);
  s.Pass(seconds(1));
  ASSERT_TRUE(s.ClosedCount(1));
  EXPECT_FALSE(s.mg->HasCurrent());
  EXPECT_EQ(s.sendSignals, 1);
  EXPECT_EQ(s.store.LoadState()->lastSessionEndTime, kStart);
  const auto records = s.Batch(1);
  // Header, session start, the three events and the close record.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[1]["sessionNum"], 8);
  EXPECT_EQ(records[5]["sessionCloseTime"], kStart);
  EXPECT_EQ(records[5]["sessionTotalLength"], 0);
  // install_trynow keeps its own time, kStart + 60, though the close time is kStart.
  EXPECT_EQ(records[4]["occurTime"], kStart + 60);
}

TEST(Sessions, FocusGainedLostAndRegainedWithin120SecondsKeepsOneSession) {
  Sessions s;
  s.mg->FocusChanged(true);  // a working session, no idle thread
  s.Track("install_now");
  s.Pass(seconds(10));
  s.mg->FocusChanged(false);  // idle from kStart + 10
  // Focus returns at kStart + 110, 100 seconds into the idle period, before 120 pass.
  s.Pass(seconds(100), 1);
  s.mg->FocusChanged(true);  // revived
  s.Track("install_agreetouserterms");
  s.Pass(seconds(30));
  s.mg->FocusChanged(false);  // idle from kStart + 140
  // Idle from kStart + 140, so the close comes at kStart + 260; 119 seconds in, nothing has
  // closed.
  s.Pass(seconds(119), 1);
  EXPECT_EQ(s.mg->HistorySize(), 0u);
  s.Pass(seconds(1));
  ASSERT_TRUE(s.ClosedCount(1));
  EXPECT_FALSE(s.mg->HasBackup());
  const auto records = s.Batch(1);
  // Header, start, two events and close.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1]["sessionStartTime"], kStart);
  EXPECT_EQ(records[4]["sessionCloseTime"], kStart + 140);  // the last loss of focus
  EXPECT_EQ(records[4]["sessionTotalLength"], 140);
  // All records but the header carry one session's uuid, so the revival made no new session.
  for (const auto& r : records) {
    if (r["dataType"] != "h") {
      EXPECT_EQ(r["sessionUuid"], records[1]["sessionUuid"]);
    }
  }
}

TEST(Sessions, FirstSessionAfterARestartCarriesItsInterval) {
  Sessions s(StateRecord{.sessionCounter = 3, .lastSessionEndTime = kStart - 500});
  s.Track("da_launch");
  s.mg->CloseCurrent();
  const auto records = s.Batch(1);
  ASSERT_EQ(records.size(), 4u);
  // kStart minus the stored end, kStart - 500.
  EXPECT_EQ(records[1]["sessionInterval"], 500);
  EXPECT_EQ(records[1]["sessionNum"], 4);
  // The next one measures from this one's end.
  s.Pass(seconds(30));
  s.Track("again");
  s.mg->CloseCurrent();
  EXPECT_EQ(s.Batch(1)[1]["sessionInterval"], 30);
}

TEST(Sessions, TwoSessionsInOneBatchTakeConsecutiveUploadNumbers) {
  Sessions s(StateRecord{.nextUploadNum = 41});
  s.Track("a", {{"url", "https://maps.example/x"}, {"checked", "1"}, {"url", "b/c"}});
  s.mg->CloseCurrent();
  s.Track("b");
  s.mg->CloseCurrent();
  // Each session brings its own header, start, event and close: two times four records.
  const auto records = s.Batch(2);
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0]["uploadNum"], 41);
  EXPECT_EQ(records[4]["uploadNum"], 42);
  // The next number after the two used is stored.
  EXPECT_EQ(s.store.LoadState()->nextUploadNum, 43u);
  EXPECT_EQ(s.store.LoadState()->deviceId, records[0]["deviceUdid"]);
  EXPECT_EQ(s.mg->LastUploadTime(), kStart);
  // url keeps its first place with the later value b/c.
  EXPECT_EQ(records[2]["attributes"], (json{{"url", "b/c"}, {"checked", "1"}}));
  EXPECT_EQ(s.Batch(0).size(), 0u);  // nothing left
}

TEST(Sessions, RecordsCarryEveryMemberInOrder) {
  Sessions s;
  s.device.SetResolution(1920, 1080);
  s.Track("install_shortcut", {{"checked", "1"}});
  s.mg->FocusChanged(true);
  // Five seconds of focus, so the close record shows length 5 and close time kStart + 5.
  s.Pass(seconds(5));
  s.mg->CloseCurrent();
  std::string batch;
  ASSERT_EQ(s.mg->GetNeedSendSessions(batch), 1);
  const auto lines = testing::Lines(batch);
  ASSERT_EQ(lines.size(), 4u);
  const json header = json::parse(lines[0]);
  const std::string uuid = json::parse(lines[1])["sessionUuid"];
  // A uuid in upper-case hex, grouped 8-4-4-4-12.
  EXPECT_TRUE(std::regex_match(
      uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  const std::string udid = header["deviceUdid"];
  // uploadTime is the clock when the batch is built, kStart + 5; only the device id is taken from
  // the record itself.
  EXPECT_EQ(lines[0],
            "{\"dataType\":\"h\",\"uploadNum\":1,\"uploadTime\":1700000005,\"persistedTime\":0,"
            "\"appKey\":\"QK-1\",\"appVersion\":\"1.0.8\",\"appChannel\":\"official\","
            "\"sdkVersion\":\"1.0.8.0\",\"deviceUdid\":\"" +
                udid +
                "\",\"deviceAdid\":\"\","
                "\"devicePlatform\":\"Linux\",\"deviceOs\":\"Linux 64bits\",\"deviceOsVersion\":"
                "\"6.1.0\",\"deviceModel\":\"Desktop\",\"deviceMacAddr\":\"\",\"deviceResolution\":"
                "\"1920x1080\",\"deviceCarrier\":\"\",\"deviceNetwork\":\"\",\"localeLanguage\":"
                "\"English\",\"localeCountry\":\"United States\"}");
  EXPECT_EQ(lines[1], "{\"dataType\":\"s\",\"sessionUuid\":\"" + uuid +
                          "\",\"sessionStartTime\":1700000000,\"sessionNum\":1,"
                          "\"sessionInterval\":0,\"latitude\":0,\"longitude\":0}");
  EXPECT_EQ(lines[2], "{\"dataType\":\"e\",\"sessionUuid\":\"" + uuid +
                          "\",\"eventId\":\"install_shortcut\",\"category\":\"\",\"label\":\"\","
                          "\"occurTime\":1700000000,\"costTime\":0,\"userId\":\"\",\"latitude\":0,"
                          "\"longitude\":0,\"attributes\":{\"checked\":\"1\"}}");
  EXPECT_EQ(lines[3],
            "{\"dataType\":\"c\",\"sessionUuid\":\"" + uuid +
                "\",\"sessionStartTime\":1700000000,\"sessionCloseTime\":1700000005,"
                "\"sessionTotalLength\":5,\"userId\":\"\",\"latitude\":0,\"longitude\":0}");
}

TEST(Sessions, FocusReturningWhileTheIdleThreadClosesTheSessionLosesNoEvent) {
  Sessions s;
  s.Track("first");
  // The first event's session is idle; wait until its thread waits, then move to its 120-second
  // deadline.
  s.clock.AwaitWaiters(1);
  s.clock.Advance(seconds(120));
  // Depending on who is first, the session is revived, or closed and followed by a new one
  // or by a backup session; the events survive either way.
  std::atomic<bool> done{false};
  // FocusChanged races the idle thread's close.
  std::thread focus([&] {
    s.mg->FocusChanged(true);
    done = true;
  });
  while (!done) {
    s.clock.Advance(seconds(1));  // ends Signal's one-second wait
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  focus.join();
  s.Track("second");
  // A backup session may follow the closed one: close until none is left.
  ASSERT_TRUE(testing::Eventually([&] {
    s.mg->CloseCurrent();
    return !s.mg->HasCurrent();
  }));
  std::string batch;
  s.mg->GetNeedSendSessions(batch);
  // Gathers event names across every session in the batch, in order.
  std::vector<std::string> names;
  for (const auto& line : testing::Lines(batch)) {
    const json r = json::parse(line);
    if (r["dataType"] == "e") names.push_back(r["eventId"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace vellarena
