#include "install/setup_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "analytics/analytics.h"
#include "install/install_man.h"
#include "install/task_recorder.h"
#include "support/null_engine.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedHome;
using testing::TaskRecorder;
using testing::WriteFile;

// Per the rows, the shortcut and autorun switches appear only for the "dz" channel, and the folder
// switch always comes last.
TEST(SetupSwitches, StringsAndItems) {
  struct Row {
    const char* channel;
    bool shortcut, autorun;
    const char* expected;
  } rows[] = {
      {"dz", true, true, "/S /NCRC /L=1033 /NRUN=1 /MLNK=1 /MARN=1 /D=/home/u/my vell arena"},
      {"dz", false, true, "/S /NCRC /L=1033 /NRUN=1 /MARN=1 /D=/home/u/my vell arena"},
      {"dz", false, false, "/S /NCRC /L=1033 /NRUN=1 /D=/home/u/my vell arena"},
      {"edu", true, true, "/S /NCRC /L=2052 /D=/home/u/my vell arena"},
      {"prod", true, true, "/S /NCRC /L=0 /D=/home/u/my vell arena"},
      {"q7uat", true, true, "/S /NCRC /L=0 /D=/home/u/my vell arena"},
      {"q7", true, true, "/S /NCRC /L=1033 /D=/home/u/my vell arena"},
  };
  for (const Row& row : rows) {
    const auto items = SetupSwitchItems(Variant::FromChannel(row.channel), row.shortcut,
                                        row.autorun, "/home/u/my vell arena");
    EXPECT_EQ(SetupSwitchString(items), row.expected) << row.channel;
    EXPECT_EQ(items.back(), "/D=/home/u/my vell arena");  // one item, spaces and all
  }
}

TEST(SetupProgress, FileContents) {
  ScopedHome home;
  const std::string folder = (home.home() / "tmp").string();
  // The progress file is named after the setup's base name plus ".log" and placed in the given
  // folder, whatever folder the setup itself is in.
  const std::string path = SetupProgressFilePath(folder, "/dl/vellarena-2.0.51.23078.exe");
  EXPECT_EQ(path, folder + "/vellarena-2.0.51.23078.exe.log");
  EXPECT_FALSE(ReadSetupProgress(path));  // missing
  // The expected values fit a reading of 0 to 100 mapped onto 90 to 95, rounded down: "40" gives
  // 92, " 60%" gives 93 and "0000000000007" gives 90. Readings above 100, negative ones and ones
  // overflowing an integer give nothing, while text without digits and an empty file count as 90.
  struct Row {
    std::string content;
    std::optional<int32_t> percent;
  } rows[] = {{"40", 92},
              {"250", std::nullopt},
              {"no digits", 90},
              {"", 90},
              {"100", 95},
              {"0", 90},
              {" 60%", 93},
              {"-1", std::nullopt},
              {"99999999999999999999", std::nullopt},
              {"0000000000007", 90}};
  for (const Row& row : rows) {
    WriteFile(path, row.content);
    EXPECT_EQ(ReadSetupProgress(path), row.percent) << row.content;
  }
  // Only a regular file counts: a FIFO without a writer would block an ordinary open,
  // and a link could lead anywhere.
  fs::remove(path);
  // If the reader opened this FIFO the ordinary way, the test would hang here instead of failing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadSetupProgress(path));
  fs::remove(path);
  WriteFile(folder + "/real.log", "40");
  // The link leads to a readable "40", so any value here would show that the link was followed.
  fs::create_symlink(folder + "/real.log", path);
  EXPECT_FALSE(ReadSetupProgress(path));
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(ReadSetupProgress(path));
}

std::vector<std::string> EventNames() {
  std::vector<std::string> names;
  for (const auto& e : RecordedEvents()) names.push_back(e.name);
  return names;
}

// Runs the setup stand-in, copied as the downloaded setup program (not yet executable).
class RunSetupTest : public ::testing::Test {
 protected:
  // Analytics is reset before AppLaunch so that each test's events begin with "da_launch". The
  // copy gets only owner read and write, so the run tests pass only if RunSetup copes with a setup
  // file that lacks execute permission.
  void SetUp() override {
    ResetAnalyticsForTesting();
    AppLaunch("key", "1.0.8", "official");
    man_ = std::make_unique<InstallMan>(testing::NullEngineOptions());
    man_->SetTaskCallback(&recorder_);
    setup_ = (home_.home() / "vellarena-2.0.51.23078.exe").string();
    fs::copy_file(SETUP_STANDIN_PATH, setup_);
    fs::permissions(setup_, fs::perms::owner_read | fs::perms::owner_write);
    dir_ = (home_.home() / "my vell arena").string();
    switches_ = SetupSwitchItems(man_->variant(), true, true, dir_);
  }
  void TearDown() override {
    // These variables are process-wide, so clearing them keeps one test's exit code or pace from
    // reaching the next test.
    for (const char* name : {"VELLARENA_STANDIN_EXIT", "VELLARENA_STANDIN_STEP_MS"}) unsetenv(name);
    ResetAnalyticsForTesting();
  }

  ScopedHome home_;
  TaskRecorder recorder_;
  std::unique_ptr<InstallMan> man_;
  std::string setup_, dir_;
  std::vector<std::string> switches_;
};

TEST_F(RunSetupTest, FollowsTheProgressFileAndRecordsTheOutcome) {
  setenv("VELLARENA_STANDIN_STEP_MS", "150", 1);  // about 1.5 s: progress is read each second
  // Another user's FIFO where the progress file of the shared temp folder would be.
  const fs::path shared = home_.home() / "tmp";
  // The checks below require this FIFO to survive untouched as the folder's only entry, so
  // RunSetup must neither open nor reuse this path.
  ASSERT_EQ(::mkfifo((shared / "vellarena-2.0.51.23078.exe.log").c_str(), 0666), 0);
  EXPECT_TRUE(man_->RunSetup(setup_, switches_));
  // The setup wrote its progress into a private temp folder of ours, removed afterwards.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(shared)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"vellarena-2.0.51.23078.exe.log"});
  EXPECT_EQ(fs::symlink_status(shared / "vellarena-2.0.51.23078.exe.log").type(),
            fs::file_type::fifo);
  EXPECT_FALSE(man_->setupFailed);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"da_launch", "install_platform_success"}));
  std::string expected;
  for (const auto& s : switches_) expected += s + "\n";
  EXPECT_EQ(ReadFile(dir_ + "/setup-switches.txt"), expected);
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
  ASSERT_GE(recorder_.install.size(), 2u);  // at least one reading, then the end
  // The run ends with 95, and every reading before it stays within 90 to 95 without going
  // backwards.
  EXPECT_EQ(recorder_.install.back(), 95);
  for (size_t i = 0; i < recorder_.install.size(); ++i) {
    EXPECT_GE(recorder_.install[i], 90);
    EXPECT_LE(recorder_.install[i], 95);
    if (i) {
      EXPECT_GE(recorder_.install[i], recorder_.install[i - 1]);
    }
  }
}

TEST_F(RunSetupTest, ExitCodeThreeIsAFailure) {
  setenv("VELLARENA_STANDIN_STEP_MS", "0", 1);
  setenv("VELLARENA_STANDIN_EXIT", "3", 1);
  // The result is true because the program ran, and exit code 3 is reported through setupFailed
  // and the failure event instead. With no step delay only the final 95 is expected.
  EXPECT_TRUE(man_->RunSetup(setup_, switches_));
  EXPECT_TRUE(man_->setupFailed);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"da_launch", "install_platform_failed"}));
  EXPECT_EQ(recorder_.install, std::vector<int32_t>{95});
}

TEST_F(RunSetupTest, WithoutATempFolderTheSetupStillRuns) {
  setenv("VELLARENA_STANDIN_STEP_MS", "0", 1);
  // TMPDIR names a folder that does not exist, so no private progress folder can be made there,
  // yet the run must still succeed.
  setenv("TMPDIR", (home_.home() / "missing").c_str(), 1);
  EXPECT_TRUE(man_->RunSetup(setup_, switches_));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"da_launch", "install_platform_success"}));
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
}

TEST_F(RunSetupTest, AProgramThatCannotStartIsSkipped) {
  // The file now holds content that cannot be executed. A start that fails returns false, as does
  // an empty path, and it sets setupFailed without recording an outcome event or a progress
  // report.
  WriteFile(setup_, "MZ\x90 not a program here");
  EXPECT_FALSE(man_->RunSetup(setup_, switches_));
  EXPECT_FALSE(man_->RunSetup("", switches_));
  EXPECT_TRUE(man_->setupFailed);
  EXPECT_EQ(EventNames(), std::vector<std::string>{"da_launch"});
  EXPECT_TRUE(recorder_.install.empty());
}

// True while a process runs with `program` as its first argument.
bool Running(const std::string& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = ReadFile(entry.path() / "cmdline");
    // cmdline holds the arguments separated by NUL bytes, so comparing the program name plus one
    // NUL matches the first argument exactly, not a longer path that merely begins with it.
    if (cmdline.compare(0, program.size() + 1, program + '\0') == 0) {
      // A zombie has not run its program's code any more.
      return ReadFile(entry.path() / "stat").find(") Z ") == std::string::npos;
    }
  }
  return false;
}

// A cancellation waits for the setup program: a silent setup stopped halfway would leave
// a half-installed platform.
TEST_F(RunSetupTest, CancelWaitsForTheSetupToEndWithoutEvents) {
  setenv("VELLARENA_STANDIN_STEP_MS", "150", 1);  // about 1.5 s
  bool result = false;
  std::thread run([&] { result = man_->RunSetup(setup_, switches_); });
  for (int i = 0; i < 500 && !Running(setup_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Running(setup_));
  // Cancelling mid-run must not stop the setup: RunSetup returns only after the program has ended,
  // the platform file shows it reached its end, and no outcome event is recorded.
  man_->cancelled.exchange(true);
  run.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(Running(setup_));
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));  // it ran to its end
  EXPECT_FALSE(man_->setupFailed);
  EXPECT_EQ(EventNames(), std::vector<std::string>{"da_launch"});
}

}  // namespace
}  // namespace vellarena
