/*
 * Tests InstallMan with fake engines and a fake installation thread, so progress arithmetic,
 * throttling, error forwarding, entry selection, engine choice and replacement, and thread start
 * and cancel can be checked without a network. Each test builds a manager from Options(), whose
 * clock, engine factory and thread body all use the fixture's now_ and EngineLog. Assertions then
 * compare the order of create, destroy, thread and connection lines in that log. The fake thread
 * body blocks on the manager's downloadWake until cancelled is set. Any test that starts an
 * installation therefore ends it by cancelling or by destroying the manager.
 */
#include "install/install_man.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vellarena {
namespace {

using testing::TempDir;

// A log shared by the fake engines: which kinds were created and destroyed, in order.
struct EngineLog {
  // Guards lines and resumes, which the fake thread body and the test thread both write.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Holds one retry flag per Resume call, kept apart from lines so resume checks do not depend on
  // their order relative to creations.
  std::vector<bool> resumes;
  void Add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

// Gives the short names the expected log lines use; "?" is returned only for a value outside the
// three kinds.
const char* KindName(EngineKind kind) {
  switch (kind) {
    case EngineKind::kHelper:
      return "helper";
    case EngineKind::kSdk:
      return "sdk";
    case EngineKind::kRanged:
      return "ranged";
  }
  return "?";
}

// Logs its creation and destruction with its kind, so tests can tell which engine existed when;
// Start does nothing, so no download ever runs.
class FakeEngine : public IDownload {
 public:
  FakeEngine(EngineLog& log, EngineKind kind) : log_(log), kind_(kind) {
    log_.Add(std::string("create ") + KindName(kind_));
  }
  ~FakeEngine() override { log_.Add(std::string("destroy ") + KindName(kind_)); }
  void Start(const std::string&, const std::string&, uint64_t, const std::string&) override {}
  void Stop() override { log_.Add("stop"); }
  void Resume(bool retry) override {
    std::lock_guard lock(log_.mutex);
    log_.resumes.push_back(retry);
  }
  int32_t ConnectionCount() override { return 3; }
  // Logs the count, so the connection-option test can see which engines received it.
  void SetConnections(int32_t count) override { log_.Add("connections " + std::to_string(count)); }

 private:
  EngineLog& log_;
  EngineKind kind_;
};

// Receives both callback kinds in one object. OnError and OnErrorQuiet both add to errors while
// OnErrorCleared does not, so a count of 2 after error, quiet and cleared shows each reached it
// once.
struct Reports : ITaskCallback, IDownloadStateCallBack {
  std::mutex mutex;
  std::vector<std::pair<int32_t, uint32_t>> progress;
  int errors = 0;
  void OnDownloadProgress(int32_t percent, uint32_t speed) override {
    std::lock_guard lock(mutex);
    progress.emplace_back(percent, speed);
  }
  void OnInstallProgress(int32_t) override {}
  void OnInstallFinish() override {}
  void OnCheckFileError(const std::string&) override {}
  void OnError(const std::string&) override { ++errors; }
  void OnErrorCleared() override {}
  void OnErrorQuiet() override { ++errors; }
};

class InstallManTest : public ::testing::Test {
 protected:
  InstallMan::Options Options() {
    InstallMan::Options o;
    o.arguments = {"prog"};
    o.engineDir = dir_.path();
    // The manager reads time only through this, so tests move now_ to step past the throttle
    // window or stay inside it.
    o.clock = [this] { return now_; };
    o.engineFactory = [this](EngineKind kind, IDownloadCallBack*, IDownloadStateCallBack*) {
      return std::make_unique<FakeEngine>(log_, kind);
    };
    // A body that sleeps like a download until it is woken by a cancellation.
    o.threadBody = [this](InstallMan& man, const std::string& dir) {
      log_.Add("thread " + dir);
      std::unique_lock lock(man.downloadMutex);
      // The predicate rechecks cancelled after every wake-up, so a spurious wake-up does not end
      // the body; a cancellation must notify downloadWake for this wait to return.
      man.downloadWake.wait(lock, [&] { return man.cancelled.load(); });
      log_.Add("thread ends");
    };
    return o;
  }

  TempDir dir_;
  EngineLog log_;
  // Kept above zero, so adding the wrapped -5 gap below lands at 9,995 instead of wrapping past
  // zero.
  uint64_t now_ = 10'000;
};

TEST_F(InstallManTest, OverallPercentageCountsFinishedFilesAndTheFileInProgress) {
  InstallMan man(Options());
  Reports reports;
  man.SetTaskCallback(&reports);
  man.entries = {{.fileName = "done.zip", .downloaded = true, .size = 500},
                 {.fileName = "b.exe", .size = 200, .localPath = "/d/b.exe"}};
  man.totalBytes = 1000;
  man.OnProgressPercent(50, 1234, "/d/b.exe");
  ASSERT_EQ(reports.progress.size(), 1u);
  // 54 is (500 finished bytes + 50% of b.exe's 200) / 1000 total = 0.6 of the 90 points the
  // download phase spans; the speed is passed through unchanged.
  EXPECT_EQ(reports.progress[0], std::make_pair(54, 1234u));
}

TEST_F(InstallManTest, PercentReportsAreThrottledTo300Milliseconds) {
  struct Case {
    uint64_t gap;
    size_t reports;
  };
  // 299 ms later: dropped; 300 ms: passed on; a clock that went backwards: passed on.
  const Case cases[] = {{299, 1}, {300, 2}, {static_cast<uint64_t>(-5), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    InstallMan man(Options());
    Reports reports;
    man.SetTaskCallback(&reports);
    man.totalBytes = 100;
    now_ = 10'000;
    man.OnProgressPercent(10, 0, "x");
    // For the -5 case the unsigned addition wraps, so now_ becomes 9,995, earlier than the first
    // report.
    now_ += c.gap;
    man.OnProgressPercent(20, 0, "x");
    EXPECT_EQ(reports.progress.size(), c.reports);
  }
}

TEST_F(InstallManTest, ByteReportsSetABaselineThenReportSpeed) {
  InstallMan man(Options());
  Reports reports;
  man.SetTaskCallback(&reports);
  man.totalBytes = 10'000'000;
  man.OnProgressBytes(1'000'000, "f");  // baseline only
  EXPECT_TRUE(reports.progress.empty());
  now_ += 299;
  man.OnProgressBytes(1'500'000, "f");  // too soon
  EXPECT_TRUE(reports.progress.empty());
  now_ += 701;
  man.OnProgressBytes(3'000'000, "f");
  ASSERT_EQ(reports.progress.size(), 1u);
  // 27 is 3,000,000 / 10,000,000 of 90; the speed is the 2,000,000 bytes since the baseline over
  // the 1,000 ms since it.
  EXPECT_EQ(reports.progress[0], std::make_pair(27, 2'000'000u));

  // A new pass resets the baseline.
  man.lastTick = 0;
  now_ += 5000;
  // With lastTick at 0 this call only sets a new baseline, so no report follows even 5 s later.
  man.OnProgressBytes(4'000'000, "f");
  EXPECT_EQ(reports.progress.size(), 1u);
}

TEST_F(InstallManTest, ReportsWithoutReceiverOrAfterCancelAreDropped) {
  InstallMan man(Options());
  man.totalBytes = 100;
  // The state callback set afterwards does not receive this report either; after cancelled is set,
  // errors no longer reach the callback.
  man.OnProgressPercent(10, 0, "x");  // no receiver: nothing happens
  Reports reports;
  man.SetStateCallback(&reports);
  man.OnError("boom");
  man.OnErrorQuiet();
  man.OnErrorCleared();
  EXPECT_EQ(reports.errors, 2);
  man.cancelled = true;
  man.OnError("after cancel");
  EXPECT_EQ(reports.errors, 2);
}

TEST_F(InstallManTest, GamePackageSelectionLeavesThePlatformEntry) {
  InstallMan man(Options());
  man.entries = {{.fileName = "game.zip", .kind = 1},
                 {.fileName = "setup.exe", .isPlatform = true}};
  // Only the non-platform entry follows the flag; the platform entry stays selected either way.
  man.SetGamePackageSelected(false);
  EXPECT_FALSE(man.entries[0].selected);
  EXPECT_TRUE(man.entries[1].selected);
  man.SetGamePackageSelected(true);
  EXPECT_TRUE(man.entries[0].selected);
}

TEST_F(InstallManTest, FinishedFileIsMarkedByNameAndCounted) {
  InstallMan man(Options());
  man.entries = {{.fileName = "a.zip", .size = 7}, {.fileName = "b.exe", .size = 5}};
  // Matching uses only the last path component against fileName, so the folder part is ignored;
  // DownloadedBytes then sums only marked entries, 5 of the 12.
  man.OnFinished("/some/dir/b.exe");
  man.OnFinished("/some/dir/unknown.bin");  // marks nothing
  EXPECT_FALSE(man.entries[0].downloaded);
  EXPECT_TRUE(man.entries[1].downloaded);
  EXPECT_EQ(man.DownloadedBytes(), 5u);
}

TEST_F(InstallManTest, EngineSelectionFollowsTheHelperFile) {
  {
    InstallMan man(Options());
    EXPECT_EQ(man.CurrentEngineKind(), EngineKind::kRanged);
  }
  // An empty file is enough, since the choice depends on the file being present, not on its
  // content.
  testing::WriteFile(dir_ / "InstallerHelper.exe", "");
  {
    InstallMan man(Options());
    EXPECT_EQ(man.CurrentEngineKind(), EngineKind::kHelper);
  }
  // The SDK library is chosen only when a selection runs with the preference at 1.
  testing::WriteFile(dir_ / "libOrbitSdk.so", "");
  EXPECT_EQ(ChooseEngineKind(1, dir_.path()), EngineKind::kSdk);
  EXPECT_EQ(ChooseEngineKind(2, dir_.path()), EngineKind::kRanged);
  // In a folder others can write, neither is used (TrustedFile has the whole rule).
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(01777));
  EXPECT_EQ(ChooseEngineKind(0, dir_.path()), EngineKind::kRanged);
  EXPECT_EQ(ChooseEngineKind(1, dir_.path()), EngineKind::kRanged);
  // Puts back an owner-only mode before the folder is removed.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0700));
}

TEST_F(InstallManTest, TwoHelperFailuresEndOnANewRangedEngineCreatedBeforeTheOldOneGoes) {
  testing::WriteFile(dir_ / "InstallerHelper.exe", "");
  InstallMan man(Options());
  Reports reports;
  man.SetStateCallback(&reports);
  // The helper file exists, so the first engine is the helper.
  man.StartInstallation("/games/vellarena");

  man.OnSwitchEngine();  // mode 1: an ordinary error for the front-end
  EXPECT_EQ(man.downloadMode.load(), 1);
  EXPECT_EQ(reports.errors, 1);
  man.RetryDownload(true);  // still at most 1: the engine is asked to resume
  man.OnSwitchEngine();     // mode 2
  // The second failure raised downloadMode to 2, so this retry ends the thread, creates a ranged
  // engine before destroying the helper, and starts a new thread, as the expected log shows.
  man.RetryDownload(true);  // the installation restarts on a new engine
  EXPECT_EQ(man.downloadMode.load(), 2);
  EXPECT_EQ(man.CurrentEngineKind(), EngineKind::kRanged);
  EXPECT_TRUE(man.IsInstalling());
  man.CancelInstallation();
  EXPECT_FALSE(man.IsInstalling());

  std::lock_guard lock(log_.mutex);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"create helper", "thread /games/vellarena",
                                                  "thread ends", "create ranged", "destroy helper",
                                                  "thread /games/vellarena", "thread ends"}));
  // Only the first RetryDownload reached the engine's Resume.
  EXPECT_EQ(log_.resumes, std::vector<bool>{true});
}

// "--connections" reaches every engine the manager makes, the first and a replacement.
TEST_F(InstallManTest, TheConnectionOptionReachesEveryEngine) {
  struct Row {
    const char* value;
    std::vector<std::string> log;
  } rows[] = {
      {"7", {"create helper", "connections 7", "create ranged", "connections 7", "destroy helper"}},
      {"0", {"create helper", "create ranged", "destroy helper"}},  // refused: the plan decides
  };
  testing::WriteFile(dir_ / "InstallerHelper.exe", "");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    {
      InstallMan::Options options = Options();
      options.arguments = {"prog", "--connections", row.value};
      InstallMan man(std::move(options));
      // Mode 2 makes SelectEngine replace the helper with a ranged engine, so two engines are
      // made.
      man.downloadMode = 2;
      man.SelectEngine();
    }
    std::lock_guard lock(log_.mutex);
    log_.lines.pop_back();  // the ranged engine goes with the manager
    EXPECT_EQ(log_.lines, row.log);
    log_.lines.clear();
  }
}

TEST_F(InstallManTest, RangedEngineIsResumedWhateverThePreference) {
  // With the ranged engine in use, any mode resumes it with the given flag and creates no new
  // engine.
  InstallMan man(Options());
  man.downloadMode = 5;
  man.RetryDownload(true);
  man.RetryDownload(false);
  std::lock_guard lock(log_.mutex);
  EXPECT_EQ(log_.resumes, (std::vector<bool>{true, false}));
  EXPECT_EQ(log_.lines, std::vector<std::string>{"create ranged"});
}

TEST_F(InstallManTest, CancelJoinsTheThreadAndANegativeAnswerCancels) {
  InstallMan man(Options());
  man.StartInstallation("/a");
  man.StartInstallation("/b");  // ignored while one runs
  man.CancelInstallation();
  EXPECT_FALSE(man.IsInstalling());
  man.StartInstallation("/c");
  EXPECT_FALSE(man.cancelled.load());
  // A positive answer leaves the run going; a negative one sets cancelled, which the fake body's
  // wait then sees.
  man.AnswerFileCheck(true);
  EXPECT_FALSE(man.cancelled.load());
  man.AnswerFileCheck(false);
  EXPECT_TRUE(man.cancelled.load());
  // Cancelling after a negative answer still joins the thread, so "thread ends" for /c is logged
  // before the lock below is taken.
  man.CancelInstallation();
  std::lock_guard lock(log_.mutex);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"create ranged", "thread /a", "thread ends",
                                                  "thread /c", "thread ends"}));
}

TEST_F(InstallManTest, DestroyingARunningManagerStopsItsThreadFirst) {
  {
    InstallMan man(Options());
    man.StartInstallation("/a");
  }
  std::lock_guard lock(log_.mutex);
  EXPECT_EQ(log_.lines.back(), "destroy ranged");
  EXPECT_EQ(log_.lines[log_.lines.size() - 2], "thread ends");
}

}  // namespace
}  // namespace vellarena
