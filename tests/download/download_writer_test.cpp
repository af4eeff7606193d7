#include "download/download_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vellarena {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct OpenCase {
  const char* name;
  const char* existing;  // content of a file already at the path; null: none
  uint64_t size;
  bool fastPath;
  std::string expected;  // file content after Open
};

class WriterOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(WriterOpen, PreparesTheFile) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "file.bin.downloading";
  if (c.existing) WriteFile(path, c.existing);
  DownloadWriter writer(path.string(), c.fastPath);
  ASSERT_TRUE(writer.Open(c.size));
  EXPECT_TRUE(writer.IsOpen());
  writer.Close();
  EXPECT_EQ(ReadFile(path), c.expected);
}

const std::string kZeros10(10, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterOpen,
    ::testing::Values(
        OpenCase{"SlowPathWritesLastByte", nullptr, 10, false, kZeros10.substr(0, 9) + "\xFF"},
        OpenCase{"FastPathAllocatesZeros", nullptr, 10, true, kZeros10},
        OpenCase{"MatchingFileKept", "0123456789", 10, true, "0123456789"},
        OpenCase{"MatchingFileKeptSlowPath", "0123456789", 10, false, "0123456789"},
        OpenCase{"OtherSizeReplaced", "0123", 10, false, kZeros10.substr(0, 9) + "\xFF"},
        OpenCase{"LongerFileReplaced", "0123456789abc", 10, true, kZeros10},
        OpenCase{"SizeZeroFast", nullptr, 0, true, ""},
        OpenCase{"SizeZeroSlow", nullptr, 0, false, ""},
        OpenCase{"SizeZeroReplacesOld", "old", 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadWriter, KeptFileIsWrittenInPlaceWithoutTruncation) {
  TempDir dir;
  const auto path = dir / "f";
  WriteFile(path, "aaaaaaaaaa");
  DownloadWriter writer(path.string());
  ASSERT_TRUE(writer.Open(10));
  ASSERT_TRUE(writer.Write(3, "XYZ", 3));
  writer.Close();
  EXPECT_EQ(ReadFile(path), "aaaXYZaaaa");
}

TEST(DownloadWriter, OpenFailuresReturnFalse) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a-directory");
  WriteFile(dir / "plain", "x");
  for (const auto& path : {dir / "a-directory",          // cannot be replaced by a file
                           dir / "plain" / "below",      // its size cannot be read
                           dir / "missing" / "file"}) {  // cannot be created
    DownloadWriter writer(path.string());
    EXPECT_FALSE(writer.Open(10)) << path;
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(writer.Write(0, "x", 1));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-directory"));
}

TEST(DownloadWriter, WritesAfterCloseStoreNothing) {
  TempDir dir;
  const auto path = dir / "f";
  DownloadWriter writer(path.string(), false);
  ASSERT_TRUE(writer.Open(4));
  EXPECT_TRUE(writer.Write(0, "ab", 2));
  writer.Close();
  writer.Close();  // a second close does nothing
  EXPECT_FALSE(writer.Write(2, "cd", 2));
  EXPECT_FALSE(writer.Duplicate().valid());
  EXPECT_EQ(writer.error(), 0);
  EXPECT_EQ(ReadFile(path), std::string("ab\0\xFF", 4));
}

// Through the shared writer or through a descriptor of each thread's own.
TEST(DownloadWriter, ConcurrentInterleavedWritesLandAtTheirOffsets) {
  for (const bool ownDescriptor : {false, true}) {
    SCOPED_TRACE(ownDescriptor);
    constexpr int kThreads = 6;
    constexpr int kBlocksPerThread = 200;
    constexpr int kBlock = 1000;  // not a multiple of any page size
    constexpr uint64_t kSize = uint64_t{kThreads} * kBlocksPerThread * kBlock;
    TempDir dir;
    const auto path = dir / "f";
    DownloadWriter writer(path.string());
    ASSERT_TRUE(writer.Open(kSize));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t, ownDescriptor] {
        const UniqueFd own = ownDescriptor ? writer.Duplicate() : UniqueFd();
        EXPECT_EQ(own.valid(), ownDescriptor);
        // Block b belongs to thread b % kThreads; every byte names its block.
        for (int i = kBlocksPerThread - 1; i >= 0; --i) {
          const int block = i * kThreads + t;
          const std::string bytes(kBlock, static_cast<char>('A' + block % 50));
          const uint64_t offset = static_cast<uint64_t>(block) * kBlock;
          if (ownDescriptor) {
            EXPECT_EQ(DownloadWriter::WriteAt(own.get(), offset, bytes.data(), kBlock), 0);
          } else {
            EXPECT_TRUE(writer.Write(offset, bytes.data(), kBlock));
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    writer.Close();
    const std::string content = ReadFile(path);
    ASSERT_EQ(content.size(), kSize);
    for (uint64_t i = 0; i < kSize; ++i) {
      ASSERT_EQ(content[i], static_cast<char>('A' + (i / kBlock) % 50)) << "offset " << i;
    }
  }
}

}  // namespace
}  // namespace vellarena
