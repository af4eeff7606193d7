// Delivery: the wire exchange with a receiver, pending batches across runs, AppExit with a
// receiver that never answers, and recording from several threads while sessions close
// and sends run.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/agent.h"
#include "analytics/da_store.h"
#include "analytics/uploader.h"
#include "analytics_support.h"
#include "config/deployment.h"
#include "mirror/receiver.h"
#include "mirror/serve.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;
using testing::RawReceiver;
namespace fs = std::filesystem;

// The key the agent encrypts each batch with; the mirror and DecodeUpload are given the same one,
// or nothing sent could be read back.
constexpr char kAesKey[] = "00112233445566778899AABBCCDDEEFF";
// Names the per-app folders under the data home, and its upper-case hex SHA-1 goes out in the
// Hashed-APPKEY header.
constexpr char kAppKey[] = "QK-2639-7AE1C05B94DD";

// Every agent here shares the test's fake clock, so idle closing, polling and exit waits move only
// when a test advances it. The zh_CN.UTF-8 locale is what the first test expects to see as
// "Chinese(Simplified)" in the header record.
AgentOptions Options(const fs::path& home, const std::string& receiver, FakeClock& clock) {
  AgentOptions options;
  options.dataHome = home.string();
  options.receiver = receiver;
  options.aesKeyHex = kAesKey;
  options.clock = &clock;
  options.device.locale = "zh_CN.UTF-8";
  return options;
}

// Parses each line of a decoded batch as one JSON record; a line that is not JSON throws and fails
// the test.
std::vector<json> Records(const std::string& batch) {
  std::vector<json> records;
  for (const auto& line : testing::Lines(batch)) records.push_back(json::parse(line));
  return records;
}

// Keeps only event records ("e"), in batch order, so the header "h", session start "s" and close
// "c" records drop out.
std::vector<std::string> EventNames(const std::vector<json>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) {
    if (r["dataType"] == "e") names.push_back(r["eventId"]);
  }
  return names;
}

// The mirror's receiver on plain HTTP, storing into a file.
struct Mirror {
  // The receiver writes what it accepts to analytics.jsonl in this folder, which Stored reads
  // back.
  testing::TempDir dir;
  std::unique_ptr<mirror::MirrorServer> server;
  // The deployment is process-wide and is set before the server starts, so the mirror accepts this
  // app key and decrypts with the test's AES key.
  explicit Mirror(bool down = false) {
    Deployment deployment = GetDeployment();
    deployment.analyticsKey = kAppKey;
    deployment.analyticsAesKey = kAesKey;
    SetDeployment(deployment);
    mirror::ServeOptions options;
    options.dir = dir.path();
    options.receiverDown = down;
    server = std::make_unique<mirror::MirrorServer>(options);
  }
  std::string HostPort() const { return server->baseUrl().substr(std::string("http://").size()); }
  std::string Stored() const { return testing::ReadFile(dir / "analytics.jsonl"); }
};

TEST(Upload, OneSessionWithTwoEventsIsFiveLinesWithTheReceiverHeaders) {
  RawReceiver receiver;
  testing::TempDir home;
  FakeClock clock;
  CDaAgent agent(Options(home.path(), receiver.HostPort(), clock));
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  agent.TrackEvent("install_now", "", "", {});
  // The launch session (da_launch and one event) closes after 120 idle seconds and is sent.
  clock.AwaitWaiters(2);  // idle thread and polling thread
  // The fake clock starts at 1700000000, so crossing the 120-second idle limit makes the upload
  // time 1700000120.
  clock.Advance(seconds(120));
  // The send runs on another thread, so the test polls rather than checking once.
  ASSERT_TRUE(testing::Eventually([&] { return receiver.Requests().size() == 1; }));
  const auto request = receiver.Requests()[0];
  EXPECT_EQ(request.requestLine, "POST /receiver HTTP/1.1\r");
  std::vector<std::string> ours;
  // Host and User-Agent are left out of the comparison; the remaining headers must match exactly
  // and in order, including the missing space after "Content-Length:".
  for (const auto& line : request.headerLines) {
    if (line.rfind("Host:", 0) != 0 && line.rfind("User-Agent:", 0) != 0) ours.push_back(line);
  }
  const std::string hashed = HexUpper(Sha1(kAppKey));
  EXPECT_EQ(ours,
            (std::vector<std::string>{"x-upload-time: 1700000120",
                                      "Content-Type: application/x-gzip", "Content-Encoding: gzip",
                                      "Content-Length:" + std::to_string(request.body.size()),
                                      "SDK-Ver:1.0.8.0", "Hashed-APPKEY:" + hashed}));
  // Undoes the encryption and gzip with the shared key; the result is empty when either step
  // fails.
  const auto batch = mirror::DecodeUpload(request.body, kAesKey);
  ASSERT_TRUE(batch);
  const auto records = Records(*batch);
  // Five records: the header, the session start, the two events and the session close.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["dataType"], "h");
  EXPECT_EQ(records[0]["localeLanguage"], "Chinese(Simplified)");
  EXPECT_EQ(records[1]["dataType"], "s");
  EXPECT_EQ(EventNames(records), (std::vector<std::string>{"da_launch", "install_now"}));
  EXPECT_EQ(records[4]["dataType"], "c");
  EXPECT_EQ(agent.Ctrl().PendingCount(), 0u);
  EXPECT_EQ(records[0]["uploadTime"], 1700000120);  // the last header built: this one
  // Seven more seconds, so the exit upload must carry 1700000127. AppExit sends before it returns,
  // which is why the second request is already there.
  clock.Advance(seconds(7));
  agent.AppExit();
  ASSERT_EQ(receiver.Requests().size(), 2u);
  const auto exitLines = receiver.Requests()[1].headerLines;
  EXPECT_NE(std::find(exitLines.begin(), exitLines.end(), "x-upload-time: 1700000127"),
            exitLines.end());
  // With nothing left pending, exit writes no pending file.
  EXPECT_FALSE(fs::exists(agent.Store().PendingPath()));
}

TEST(Upload, OnlyTheExactSuccessAnswerCounts) {
  const struct {
    std::string answer;
    bool delivered;
  } cases[] = {
      {RawReceiver::Answer(200, "application/json", R"({"code":200})"), true},
      {RawReceiver::Answer(200, "application/json; charset=utf-8", R"({"code":200})"), false},
      {RawReceiver::Answer(200, "application/json", R"({"code": 200})"), false},
      {RawReceiver::Answer(200, "application/json",
                           R"({"code":200})"
                           "\n"),
       false},
      {RawReceiver::Answer(200, "text/plain", R"({"code":200})"), false},
      {RawReceiver::Answer(500, "application/json", R"({"code":200})"), false},
      {RawReceiver::Answer(200, "application/json", std::string(100000, 'x')), false},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", false},
  };
  // Delivery needs status 200, exactly "application/json" and exactly {"code":200}. Each failing
  // case breaks just one of these: a charset, a space, a trailing newline, another type, status
  // 500, an oversized body or no body at all.
  for (const auto& c : cases) {
    RawReceiver receiver(c.answer);
    CDaUploader uploader(receiver.HostPort());
    EXPECT_EQ(uploader.Upload("payload", 0) == 0, c.delivered) << c.answer.substr(0, 80);
  }
  // An empty receiver address fails without any connection.
  CDaUploader nowhere("");
  EXPECT_NE(nowhere.Upload("payload", 0), 0);
}

TEST(Upload, ReceiverDownTheWholeRunThenTheNextRunSendsTheSavedBatchFirst) {
  testing::TempDir home;
  FakeClock clock;
  {
    // The scope ends this agent and the down mirror before the second run starts.
    Mirror down(/*down=*/true);
    CDaAgent agent(Options(home.path(), down.HostPort(), clock));
    agent.AppLaunch(kAppKey, "1.0.8", "official");
    agent.TrackEvent("install_platform", "", "", {});
    clock.AwaitWaiters(2);
    clock.Advance(seconds(120));  // the first session closes; its send fails
    ASSERT_TRUE(testing::Eventually([&] { return agent.Ctrl().PendingCount() == 1; }));
    agent.TrackEvent("install_platform_success", "", "", {});
    // The exit session joins the failed batch; both remain undelivered, so exit saves two batches
    // to the pending file.
    agent.AppExit();  // the second session: queued behind the failed one
    EXPECT_EQ(down.Stored(), "");
  }
  // Opens the same folder the agent used. The path ends in "/" because the store joins file names
  // onto it directly.
  CDaStore store((home / "CorvaneWinDA" / kAppKey).string() + "/");
  ASSERT_TRUE(fs::exists(store.PendingPath()));

  Mirror up;
  {
    CDaAgent agent(Options(home.path(), up.HostPort(), clock));
    agent.AppLaunch(kAppKey, "1.0.8", "official");
    EXPECT_FALSE(fs::exists(store.PendingPath()));  // loaded and deleted
    // Two, because this run's own launch session has not closed yet.
    EXPECT_EQ(agent.Ctrl().PendingCount(), 2u);
    agent.AppExit();
    EXPECT_EQ(agent.Ctrl().PendingCount(), 0u);
  }
  EXPECT_FALSE(fs::exists(store.PendingPath()));
  const auto records = Records(up.Stored());
  std::vector<int> sessions;
  for (const auto& r : records) {
    if (r["dataType"] == "s") sessions.push_back(r["sessionNum"]);
  }
  // Session numbers continue across runs: 1 and 2 come from the first run and 3 from the second.
  EXPECT_EQ(sessions, (std::vector<int>{1, 2, 3}));
  // The saved batches are delivered before the new run's session.
  EXPECT_EQ(EventNames(records),
            (std::vector<std::string>{"da_launch", "install_platform", "install_platform_success",
                                      "da_exit", "da_launch", "da_exit"}));
}

TEST(Upload, PendingBatchesAreRetriedAfterEveryTwoMinutePollingCycle) {
  // The first answer refuses the upload and the second accepts it.
  RawReceiver receiver({RawReceiver::Answer(500, "application/json", R"({"code":500})"),
                        RawReceiver::Answer(200, "application/json", R"({"code":200})")});
  testing::TempDir home;
  FakeClock clock;
  CDaAgent agent(Options(home.path(), receiver.HostPort(), clock));
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  clock.AwaitWaiters(2);
  clock.Advance(seconds(120));  // the launch session closes; its upload fails
  // Waiting for the send to finish means the stepping below starts from an idle polling cycle.
  ASSERT_TRUE(testing::Eventually(
      [&] { return agent.Ctrl().PendingCount() == 1 && !agent.Ctrl().Sending(); }));
  // The polling thread wakes the send thread after its cycle of 120 one-second waits.
  int polls = 0;
  // One fake second at a time, each only after the polling thread is waiting again; the limit of
  // 1000 keeps a broken retry from looping forever.
  while (receiver.Requests().size() < 2 && polls < 1000) {
    clock.AwaitWaiters(1);
    clock.Advance(seconds(1));
    ++polls;
  }
  EXPECT_GE(polls, 119);
  ASSERT_TRUE(testing::Eventually(
      [&] { return agent.Ctrl().PendingCount() == 0 && !agent.Ctrl().Sending(); }));
  ASSERT_EQ(receiver.Requests().size(), 2u);
  // The retry resends the stored bytes unchanged rather than rebuilding the batch.
  EXPECT_EQ(receiver.Requests()[0].body, receiver.Requests()[1].body);
}

TEST(Upload, ASessionClosingWhileASendRunsGoesOutWithoutWaitingForTheNextCycle) {
  RawReceiver receiver;
  // The receiver keeps the first request unanswered until Release.
  receiver.Hold();
  testing::TempDir home;
  FakeClock clock;
  CDaAgent agent(Options(home.path(), receiver.HostPort(), clock));
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  clock.AwaitWaiters(2);
  clock.Advance(seconds(120));  // the launch session is being sent...
  ASSERT_TRUE(testing::Eventually([&] { return receiver.Requests().size() == 1; }));
  // ...when the exit session closes; exit waits for the running send, which takes it too.
  auto exited = std::async(std::launch::async, [&] { agent.AppExit(); });
  // The release comes only after exit has closed its session, so that batch is queued while the
  // first send still runs.
  ASSERT_TRUE(testing::Eventually([&] { return agent.Sessions().HistorySize() == 1; }));
  receiver.Release();
  exited.get();
  ASSERT_EQ(receiver.Requests().size(), 2u);
  const auto batch = mirror::DecodeUpload(receiver.Requests()[1].body, kAesKey);
  ASSERT_TRUE(batch);
  EXPECT_EQ(EventNames(Records(*batch)), (std::vector<std::string>{"da_exit"}));
  EXPECT_FALSE(fs::exists(agent.Store().PendingPath()));
}

TEST(Upload, AppExitEndsATransferToAReceiverThatNeverAnswersAndKeepsTheBatch) {
  RawReceiver receiver(RawReceiver::Hang());
  testing::TempDir home;
  FakeClock clock;
  CDaAgent agent(Options(home.path(), receiver.HostPort(), clock));
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  // Only the abort can end the transfer: libcurl's own limits are far away.
  agent.Ctrl().Uploader().m_limit = agent.Ctrl().Uploader().m_exitingLimit = milliseconds(600000);
  auto exited = std::async(std::launch::async, [&] { agent.AppExit(); });
  ASSERT_TRUE(testing::Eventually([&] { return receiver.Requests().size() == 1; }));
  // Exit waits five seconds of its clock for the send, then aborts it.
  while (exited.wait_for(milliseconds(5)) != std::future_status::ready) {
    clock.Advance(seconds(1));
  }
  const auto saved = agent.Store().LoadPending();
  ASSERT_EQ(saved.size(), 1u);
  const auto batch = mirror::DecodeUpload(saved[0], kAesKey);
  ASSERT_TRUE(batch);
  // Never closed by idling, the launch session ends at exit, so the single saved batch holds both
  // events.
  EXPECT_EQ(EventNames(Records(*batch)), (std::vector<std::string>{"da_launch", "da_exit"}));
  // The batch is saved as the encrypted body that was sent.
  EXPECT_EQ(receiver.Requests()[0].body, saved[0]);
}

TEST(Upload, EventsFromSeveralThreadsWhileSessionsCloseAndSendsRunAreAllDelivered) {
  Mirror up;
  testing::TempDir home;
  FakeClock clock;
  CDaAgent agent(Options(home.path(), up.HostPort(), clock));
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  // 4 × 300 = 1200 tracked events; with da_launch and da_exit that makes the 1202 names expected
  // below.
  constexpr int kThreads = 4, kPerThread = 300;
  std::atomic<bool> recording{true};
  std::thread pump([&] {
    while (recording) {
      // At 20 seconds a step, every sixth step passes the 120-second idle limit, so sessions close
      // while the threads are still recording.
      clock.Advance(seconds(20));  // sessions close every 120 s; their sends start
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&agent, t] {
      for (int i = 0; i < kPerThread; ++i) {
        agent.TrackEvent("e" + std::to_string(t) + "_" + std::to_string(i), "", "",
                         {{"thread", std::to_string(t)}});
        // Every third event toggles the foreground: i = 0 sets true, 3 false, 6 true.
        if (i % 3 == 0) agent.SetForeground(i % 2 == 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  recording = false;
  pump.join();
  agent.AppExit();
  EXPECT_EQ(agent.Ctrl().PendingCount(), 0u);
  const auto names = EventNames(Records(up.Stored()));
  // A multiset keeps duplicates, so each name must arrive exactly once, neither lost nor doubled.
  std::multiset<std::string> seen(names.begin(), names.end());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kPerThread + 2));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_EQ(seen.count("e" + std::to_string(t) + "_" + std::to_string(i)), 1u) << t << " " << i;
    }
  }
}

TEST(Agent, TurnedOffOrRefusedKeysLeaveNothingBehind) {
  testing::TempDir home;
  FakeClock clock;
  const struct {
    bool disabled;
    std::string key;
  } cases[] = {
      {true, kAppKey},          // DO_NOT_TRACK=1 or --no-analytics
      {false, "../../escape"},  // would leave the analytics folders
      {false, "a/b"},
      {false, ""},
  };
  for (const auto& c : cases) {
    AgentOptions options = Options(home.path() / "data", "", clock);
    options.disabled = c.disabled;
    CDaAgent agent(options);
    agent.AppLaunch(c.key, "1.0.8", "official");
    agent.TrackEvent("ignored", "", "", {});
    EXPECT_FALSE(agent.Running()) << c.key;
    agent.AppExit();
    // Once refused, the agent stays off even when given a valid key.
    agent.AppLaunch(kAppKey, "1.0.8", "official");  // never starts later
    EXPECT_FALSE(agent.Running());
    EXPECT_FALSE(fs::exists(home / "data")) << c.key;
    // Joining "../../escape" onto data's analytics folder would land on home/escape.
    EXPECT_FALSE(fs::exists(home / "escape")) << c.key;
  }
  // An unusable upload key: stopped, with only the log saying so.
  AgentOptions options = Options(home.path() / "data", "", clock);
  options.aesKeyHex = "not hex";
  CDaAgent agent(options);
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  EXPECT_FALSE(agent.Running());
  // Only the state folder is checked, because the log may still be written.
  EXPECT_FALSE(fs::exists(home / "data" / "CorvaneWinDA"));
}

TEST(Agent, LaunchTwiceRecordsDaLaunchAgainAndExitIsFinal) {
  testing::TempDir home;
  FakeClock clock;
  AgentOptions options = Options(home.path(), "", clock);
  // Events are recorded in memory so the test can list them.
  options.recordForTesting = true;
  CDaAgent agent(options);
  agent.TrackEvent("too_early", "", "", {});
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  // The second launch records da_launch again but keeps the first key.
  agent.AppLaunch("other", "2", "x");
  agent.TrackEvent("", "", "", {});
  agent.AppExit();
  agent.TrackEvent("too_late", "", "", {});
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  std::vector<std::string> names;
  for (const auto& e : agent.Recorded()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"da_launch", "da_launch", "da_exit"}));
  EXPECT_EQ(agent.Launch().key, kAppKey);
  // The state and the undelivered batch stay for the next run; the log has its lines.
  EXPECT_EQ(agent.Store().LoadPending().size(), 1u);
  EXPECT_EQ(agent.Store().LoadState()->sessionCounter, 1u);
  const std::string log = testing::ReadFile(home / "CorvaneWinDALog" / kAppKey /
                                            (std::string("winda_") + kAppKey + ".log"));
  EXPECT_NE(log.find("AppExit() Exit"), std::string::npos);
  EXPECT_EQ(log.find(kAppKey), std::string::npos);  // the key is a setting: never logged
}

}  // namespace
}  // namespace vellarena
