// The analytics folders and files as a fresh, hostile or unlucky home leaves them: no
// ~/.local yet; FIFOs, links, huge (sparse) and damaged files in place of the state file,
// the pending store and the log. Every start ends, within bounded memory, and leaves a
// clear state behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "analytics/agent.h"
#include "analytics/da_log.h"
#include "analytics/da_store.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kAesKey[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kAppKey[] = "QK-2639-7AE1C05B94DD";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

AgentOptions Options(const fs::path& dataHome) {
  AgentOptions options;
  options.dataHome = dataHome.string();
  options.aesKeyHex = kAesKey;
  return options;
}

// Starts the component, records an event and stops it, in a child process that an alarm
// ends after a minute and whose address space may grow by at most 1 GiB (reading a huge
// file whole fails it). How the child ended: "ended" when all went through.
std::string StartAndStopInAChild(const fs::path& dataHome) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    if (!kSanitized) {  // the sanitizers reserve far more address space than they use
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (1ull << 30);
      const rlimit bound{limit, limit};
      ::setrlimit(RLIMIT_AS, &bound);
    }
    int code = 0;
    try {  // nothing may escape into the test's own code in this copy of the process
      CDaAgent agent(Options(dataHome));
      agent.AppLaunch(kAppKey, "1.0.8", "official");
      code = agent.Running() ? 0 : 3;
      agent.TrackEvent("event", "", "", {});
      agent.AppExit();
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "not started";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ended";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return "ended with analytics off";
  if (WIFEXITED(status)) return "ended by an exception (out of memory?)";
  if (WTERMSIG(status) == SIGALRM) return "hung: ended after a minute";
  return "ended by signal " + std::to_string(WTERMSIG(status));
}

enum class Kind { kFifo, kLink, kHuge, kDamaged };

// Puts a file of `kind` at `path`: a link to `target` (another file of the user's), or a
// damaged file holding `damaged`.
void Plant(Kind kind, const fs::path& path, const fs::path& target, const std::string& damaged) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::kLink:
      WriteFile(target, "somebody else's file");
      fs::create_symlink(target, path);
      break;
    case Kind::kHuge:  // 3 GiB of zeros that take no disk
      WriteFile(path, "");
      fs::resize_file(path, 3ull << 30);
      break;
    case Kind::kDamaged:
      WriteFile(path, damaged);
      break;
  }
}

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kFifo:
      return "FIFO";
    case Kind::kLink:
      return "link";
    case Kind::kHuge:
      return "huge";
    case Kind::kDamaged:
      return "damaged";
  }
  return "";
}

TEST(AnalyticsFolders, AFreshHomeWithoutDotLocalGetsEveryFolderPrivate) {
  TempDir home;
  const fs::path data = home / ".local/share";
  CDaAgent agent(Options(data));
  agent.AppLaunch(kAppKey, "1.0.8", "official");
  EXPECT_TRUE(agent.Running());
  agent.AppExit();
  EXPECT_TRUE(fs::is_regular_file(data / "CorvaneWinDA" / kAppKey / CDaStore::kStateFile));
  EXPECT_TRUE(fs::is_regular_file(data / "CorvaneWinDA" / kAppKey / CDaStore::kPendingFile));
  EXPECT_TRUE(fs::is_regular_file(data / "CorvaneWinDALog" / kAppKey /
                                  (std::string("winda_") + kAppKey + ".log")));
  for (const fs::path& folder : {home / ".local", data, data / "CorvaneWinDA",
                                 data / "CorvaneWinDA" / kAppKey, data / "CorvaneWinDALog"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

TEST(AnalyticsFiles, FifoLinkHugeOrDamagedFilesNeitherHangNorFloodTheStart) {
  enum File { kState, kPending, kLog };
  const struct {
    File file;
    Kind kind;
  } cases[] = {
      {kState, Kind::kFifo},    {kState, Kind::kLink},      {kState, Kind::kHuge},
      {kState, Kind::kDamaged}, {kPending, Kind::kFifo},    {kPending, Kind::kLink},
      {kPending, Kind::kHuge},  {kPending, Kind::kDamaged}, {kLog, Kind::kFifo},
      {kLog, Kind::kLink},      {kLog, Kind::kHuge},        {kLog, Kind::kDamaged},
  };
  // A log past the cut size without any start banner: the newer half from a line start.
  const std::string olderHalf = std::string(100000, 'o') + "\n";
  const std::string newerHalf = std::string(60000, 'n') + "\n" + std::string(40000, 'w') + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file == kState     ? "state"
                             : c.file == kPending ? "pending"
                                                  : "log") +
                 " file, " + Name(c.kind));
    TempDir home;
    const fs::path data = home / "data";
    const fs::path stateDir = data / "CorvaneWinDA" / kAppKey;
    const fs::path paths[] = {
        stateDir / CDaStore::kStateFile, stateDir / CDaStore::kPendingFile,
        data / "CorvaneWinDALog" / kAppKey / (std::string("winda_") + kAppKey + ".log")};
    const fs::path path = paths[c.file];
    const fs::path target = home / "elsewhere";
    const std::string damaged = c.file == kLog ? olderHalf + newerHalf : std::string(200, 'd');
    Plant(c.kind, path, target, damaged);

    const std::string ended = StartAndStopInAChild(data);
    EXPECT_EQ(ended, "ended");
    if (ended != "ended") continue;

    if (c.kind == Kind::kLink) {
      EXPECT_EQ(ReadFile(target), "somebody else's file");
    }
    if (c.file == kLog && (c.kind == Kind::kFifo || c.kind == Kind::kLink)) {
      // Not ours to replace: the run goes on without a log.
      EXPECT_EQ(fs::symlink_status(path).type(),
                c.kind == Kind::kFifo ? fs::file_type::fifo : fs::file_type::symlink);
      continue;
    }
    // The state file and the pending store (the run's batch, not delivered) are ours again.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(paths[kState]))) << paths[kState];
    EXPECT_EQ(fs::file_size(paths[kState]), CDaStore::kStateFileSize);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(paths[kPending])));
    EXPECT_LT(fs::file_size(paths[kPending]), 4096u);
    const std::string log = ReadFile(paths[kLog]);
    EXPECT_NE(log.find(CDaLog::kStartBanner), std::string::npos);
    if (c.file != kLog) continue;
    if (c.kind == Kind::kHuge) {
      EXPECT_LT(log.size(), 4096u);  // nothing but zeros and no line: nothing is kept
    } else {
      EXPECT_EQ(log.substr(0, newerHalf.size()), newerHalf);
      EXPECT_EQ(log.find(olderHalf.substr(0, 100)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vellarena
