// A download process killed with SIGKILL at several points resumes from its record each
// time it is started again, and the final file is right.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "download/downloader.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vellarena {
namespace {

using testing::HttpsServer;
using testing::TempDir;

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// The download child with its standard output on a pipe; killed at the end of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }

  // Reads output lines until `stop` accepts one (true) or the output ends (false).
  bool ReadLines(const std::function<bool(const std::string&)>& stop) {
    for (;;) {
      for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (stop(line)) return true;
      }
      pollfd watch{out_, POLLIN, 0};
      if (::poll(&watch, 1, 60'000) <= 0) return false;  // a hung child fails the test
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }

  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string pending_;
};

uint64_t SeekSum(const DownloadInfo& info) {
  uint64_t sum = 0;
  for (const Piece& piece : info.range) sum += piece.seek;
  return sum;
}

// The ranges a run started from `record` asks for first: what each unfinished piece lacks.
std::vector<std::string> ResumeRanges(const DownloadInfo& record) {
  std::vector<std::string> ranges;
  for (const Piece& piece : record.range) {
    if (!piece.bFinished) ranges.push_back("bytes=" + PieceRange(piece));
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

std::vector<std::string> FirstRanges(const HttpsServer& server, size_t n) {
  std::vector<std::string> ranges;
  for (const auto& request : server.RequestsFor("/big.bin")) {
    if (request.method == "GET" && ranges.size() < n) ranges.push_back(request.Header("Range"));
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

TEST(DownloadCrash, KilledProcessResumesFromTheRecord) {
  constexpr uint64_t kSize = uint64_t{64} << 20;
  std::string data(kSize, '\0');
  std::mt19937_64 random(11);
  for (size_t i = 0; i < kSize; i += 8) {
    const uint64_t word = random();
    std::copy_n(reinterpret_cast<const char*>(&word), 8, data.data() + i);
  }
  HttpsServer server;
  // Slow enough that the kills land mid-transfer, fast enough for a quick test.
  server.Get("/big.bin", server.Bytes({.data = data, .bytesPerSecond = 3 << 20}));
  TempDir dir;
  const std::string savePath = (dir / "big.bin").string();
  const std::string url = server.BaseUrl() + "/big.bin";
  ::setenv("VELLARENA_CA_BUNDLE", HttpsServer::TestCaFile().c_str(), 1);
  const std::vector<std::string> args = {TEST_PROGRAM_DIR "/download_child", url, savePath,
                                         std::to_string(kSize)};

  uint64_t refetched = 0;
  DownloadInfo previous;  // the record the current run started from
  bool resumed = false;
  // Kill points between two whole percents, where the record lags the most.
  for (double killPoint : {0.2051, 0.4577, 0.7033}) {
    SCOPED_TRACE(killPoint);
    server.ClearRequests();
    Child child(args);
    ASSERT_TRUE(child.running());
    uint64_t reached = 0;
    ASSERT_TRUE(child.ReadLines([&](const std::string& line) {
      if (line.rfind("progress ", 0) == 0) reached = std::stoull(line.substr(9));
      return reached >= static_cast<uint64_t>(killPoint * kSize);
    }));
    child.Kill();
    if (resumed) {
      EXPECT_EQ(FirstRanges(server, ResumeRanges(previous).size()), ResumeRanges(previous));
    }

    DownloadInfo record;
    ASSERT_TRUE(LoadResumeRecord(savePath + ".cfg", record));
    ASSERT_TRUE(RecordMatches(record, url, savePath, kSize));
    const uint64_t kept = SeekSum(record);
    EXPECT_LE(kept, reached);
    refetched += reached - std::min(kept, reached);
    previous = record;
    resumed = true;
  }

  server.ClearRequests();
  Child child(args);
  ASSERT_TRUE(child.ReadLines([](const std::string& line) { return line == "finished"; }));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(FirstRanges(server, ResumeRanges(previous).size()), ResumeRanges(previous));
  // Every restart went on from the pieces' recorded positions, not their starts.
  bool beyondAStart = false;
  for (const Piece& piece : previous.range) beyondAStart |= !piece.bFinished && piece.seek > 0;
  EXPECT_TRUE(beyondAStart);

  std::string written = testing::ReadFile(savePath);
  EXPECT_EQ(written.size(), kSize);
  EXPECT_EQ(Md5Hex(written), Md5Hex(data));
  ::unsetenv("VELLARENA_CA_BUNDLE");

  std::cout << "[ figure   ] bytes fetched again after 3 kills: " << refetched << " of " << kSize
            << " (" << static_cast<double>(refetched) * 100.0 / static_cast<double>(kSize)
            << " %)\n";
  RecordProperty("refetched_bytes", std::to_string(refetched));
  // The record lags at most one whole percent behind the bytes on disk.
  EXPECT_LE(refetched, 3 * (kSize / 100 + (1 << 20)));
}

}  // namespace
}  // namespace vellarena
