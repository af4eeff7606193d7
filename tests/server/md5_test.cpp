#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/md5.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

// A FIFO or device where a download is expected is not read (reading would block or
// never end): it fails the check at once.
TEST(Md5, OnlyRegularFilesAreRead) {
  testing::TempDir dir;
  const std::string fifo = (dir / "setup.exe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(FileMd5(fifo), "");
  EXPECT_FALSE(VerifyFileMd5(fifo, "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(FileMd5("/dev/zero"), "");
  testing::WriteFile(dir / "empty", "");
  EXPECT_EQ(FileMd5((dir / "empty").string()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, ACancellationEndsTheCheck) {
  testing::TempDir dir;
  testing::WriteFile(dir / "big", std::string(1 << 20, 'x'));
  std::atomic<bool> cancel{false};
  EXPECT_EQ(FileMd5((dir / "big").string(), &cancel).size(), 32u);
  cancel = true;
  EXPECT_EQ(FileMd5((dir / "big").string(), &cancel), "");
}

}  // namespace
}  // namespace vellarena
