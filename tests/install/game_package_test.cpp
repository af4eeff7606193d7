#include "install/game_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "install/install_man.h"
#include "install/task_recorder.h"
#include "support/null_engine.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunPython;
using testing::TaskRecorder;
using testing::TempDir;
using testing::WriteFile;

// Makes zip archives with Python's zipfile: for each archive its path, then triples of
// (name, kind, data), archives separated by "--". Kinds: "utf8" (names marked UTF-8 when
// not ASCII), "cp936" (the name stored in CP936 without the UTF-8 mark), "zip64" (zip64
// records forced), "link" (a symbolic link whose target is the data). Prints each
// entry's local header offset, stored name length and compressed size.
const char kMakeZips[] = R"PY(
import sys, zipfile
class Cp936Info(zipfile.ZipInfo):
    __slots__ = ()
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp936'), self.flag_bits & ~0x800
args = sys.argv[1:]
while args:
    end = args.index('--') if '--' in args else len(args)
    path, rest, args = args[0], args[1:end], args[end + 1:]
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, kind, data in zip(rest[0::3], rest[1::3], rest[2::3]):
            info = (Cp936Info if kind == 'cp936' else zipfile.ZipInfo)(name, (2024, 1, 2, 3, 4, 5))
            info.compress_type = zipfile.ZIP_DEFLATED
            if kind == 'link':
                info.create_system = 3
                info.external_attr = 0o120777 << 16
            with z.open(info, 'w', force_zip64=(kind == 'zip64')) as f:
                f.write(data.encode())
    with zipfile.ZipFile(path) as z:
        for i in sorted(z.infolist(), key=lambda i: i.header_offset):
            raw = len(i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437'))
            print(i.header_offset, raw, i.compress_size)
)PY";

struct Entry {
  std::string name, kind, data;
};
using Archive = std::pair<fs::path, std::vector<Entry>>;

// Writes the archives with one Python run; returns what Python read of their directories.
std::vector<ZipEntryPosition> MakeZips(const std::vector<Archive>& archives) {
  std::vector<std::string> args;
  for (const auto& [path, entries] : archives) {
    if (!args.empty()) args.push_back("--");
    args.push_back(path.string());
    for (const auto& e : entries) args.insert(args.end(), {e.name, e.kind, e.data});
  }
  std::istringstream lines(RunPython(kMakeZips, args).output);
  std::vector<ZipEntryPosition> positions;
  ZipEntryPosition p;
  while (lines >> p.headerOffset >> p.nameLength >> p.compressedSize) positions.push_back(p);
  return positions;
}

std::vector<ZipEntryPosition> MakeZip(const fs::path& path, const std::vector<Entry>& entries) {
  return MakeZips({{path, entries}});
}

std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GamePackage, ProgressFormula) {
  EXPECT_EQ(UnpackProgressPercent({0, 10, 1000}, 20000), 95);
  EXPECT_EQ(UnpackProgressPercent({17970, 0, 0}, 20000), 99);
  EXPECT_EQ(UnpackProgressPercent({19970, 0, 0}, 20000), 100);
  EXPECT_EQ(UnpackProgressPercent({90000, 0, 0}, 20000), 100);  // a size that lied
  EXPECT_FALSE(UnpackProgressPercent({0, 0, 0}, 0));
}

TEST(GamePackage, Zip64CP936AndUtf8Names) {
  TempDir dir;
  const fs::path zip = dir / "game.zip";
  const auto python = MakeZip(zip, {{"torvex/", "utf8", ""},
                                    {"torvex/Editor.exe", "zip64", "editor"},
                                    {"torvex/地图/说明.txt", "cp936", "gbk name"},
                                    {"torvex/编辑器.txt", "utf8", "utf8 name"},
                                    {"torvex/big.bin", "zip64", std::string(100000, 'z')}});
  EXPECT_EQ(ReadZipDirectory(zip.string()), python);
  std::vector<size_t> seen;
  const ExtractResult result = ExtractZip(zip.string(), (dir / "out").string(), [&](size_t i) {
    seen.push_back(i);
    return true;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Tree(dir / "out"), (std::vector<std::string>{
                                   "torvex/", "torvex/Editor.exe", "torvex/big.bin", "torvex/地图/",
                                   "torvex/地图/说明.txt", "torvex/编辑器.txt"}));
  EXPECT_EQ(ReadFile(dir / "out/torvex/地图/说明.txt"), "gbk name");
  EXPECT_TRUE(ReadFile(dir / "out/torvex/big.bin") == std::string(100000, 'z'));
}

// Info-ZIP's forced zip64: zip64 extra fields in the central directory and the zip64
// end records.
TEST(GamePackage, Zip64ByInfoZip) {
  TempDir dir;
  WriteFile(dir / "src/torvex/a.txt", "hello");
  WriteFile(dir / "src/torvex/sub/b.bin", std::string(20000, 'b'));
  const std::string output = RunPython(R"PY(
import os, subprocess, sys, zipfile
os.chdir(sys.argv[1])
subprocess.run(['zip', '-q', '-fz', '-r', '../g.zip', 'torvex'], check=True)
data = open('../g.zip', 'rb').read()
assert b'PK\x06\x06' in data and b'PK\x06\x07' in data, 'no zip64 end records'
for i in sorted(zipfile.ZipFile('../g.zip').infolist(), key=lambda i: i.header_offset):
    print(i.header_offset, len(i.orig_filename), i.compress_size)
)PY",
                                       {(dir / "src").string()})
                                 .output;
  std::istringstream lines(output);
  std::vector<ZipEntryPosition> python;
  ZipEntryPosition p;
  while (lines >> p.headerOffset >> p.nameLength >> p.compressedSize) python.push_back(p);
  ASSERT_EQ(python.size(), 4u);
  EXPECT_EQ(ReadZipDirectory((dir / "g.zip").string()), python);
  const ExtractResult result =
      ExtractZip((dir / "g.zip").string(), (dir / "out").string(), nullptr);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadFile(dir / "out/torvex/sub/b.bin").size(), 20000u);
}

// Both ways of extracting: below the worker's own current folder, and with the names
// joined to the folder's path.
class ExtractModeTest : public ::testing::TestWithParam<bool> {};

TEST_P(ExtractModeTest, HostileEntriesAreRefusedAndNothingLeavesTheFolder) {
  const bool joinNames = GetParam();
  TempDir dir;
  const std::string outside = (dir / "outside").string();
  struct Row {
    const char* label;
    Entry entry;
  } rows[] = {
      {"dot-dot", {"../escape.txt", "utf8", "x"}},
      {"nested dot-dot", {"torvex/../../escape.txt", "utf8", "x"}},
      {"absolute", {outside + "/abs.txt", "utf8", "x"}},
      {"absolute link", {"torvex/link", "link", outside}},
      {"climbing link", {"torvex/link", "link", "../../outside"}},
  };
  std::vector<Archive> archives;
  for (const Row& row : rows) {
    archives.push_back(
        {dir / (std::string(row.label) + ".zip"), {{"torvex/ok.txt", "utf8", "fine"}, row.entry}});
  }
  archives.push_back({dir / "inner.zip",
                      {{"torvex/a.txt", "utf8", "a"}, {"torvex/sub/link", "link", "../a.txt"}}});
  archives.push_back({dir / "cp936.zip", {{"torvex/地图.txt", "cp936", "gbk"}}});
  MakeZips(archives);
  for (const Row& row : rows) {
    const fs::path zip = dir / (std::string(row.label) + ".zip");
    const fs::path out = dir / "t/out";
    const ExtractResult result = ExtractZip(zip.string(), out.string(), nullptr, joinNames);
    EXPECT_FALSE(result.ok) << row.label;
    EXPECT_NE(result.error.find(row.entry.name), std::string::npos) << result.error;
    EXPECT_EQ(Tree(dir / "t"),
              (std::vector<std::string>{"out/", "out/torvex/", "out/torvex/ok.txt"}))
        << row.label;
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    fs::remove_all(dir / "t");
  }
  // A link that stays inside is fine.
  const ExtractResult result =
      ExtractZip((dir / "inner.zip").string(), (dir / "in").string(), nullptr, joinNames);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadFile(dir / "in/torvex/sub/link"), "a");
  // A folder reached through a link is written through its real path.
  fs::create_directory_symlink(dir / "in", dir / "via-link");
  ASSERT_TRUE(
      ExtractZip((dir / "cp936.zip").string(), (dir / "via-link/x").string(), nullptr, joinNames)
          .ok);
  EXPECT_EQ(ReadFile(dir / "in/x/torvex/地图.txt"), "gbk");
}

INSTANTIATE_TEST_SUITE_P(Modes, ExtractModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "JoinedNames" : "OwnFolder"; });

TEST(GamePackage, DamagedArchivesFail) {
  TempDir dir;
  const fs::path zip = dir / "game.zip";
  MakeZip(zip, {{"torvex/a.bin", "utf8", std::string(50000, 'a') + "tail"}});
  std::string bytes = ReadFile(zip);
  bytes[60] = static_cast<char>(bytes[60] ^ 0x55);  // inside the compressed data
  WriteFile(zip, bytes);
  ExtractResult result = ExtractZip(zip.string(), (dir / "out").string(), nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("torvex/a.bin"), std::string::npos) << result.error;

  WriteFile(zip, bytes.substr(0, bytes.size() / 2));  // cut short
  EXPECT_FALSE(ExtractZip(zip.string(), (dir / "out2").string(), nullptr).ok);
  EXPECT_FALSE(ReadZipDirectory(zip.string()));
  WriteFile(zip, "not a zip at all");
  EXPECT_FALSE(ExtractZip(zip.string(), (dir / "out3").string(), nullptr).ok);
  EXPECT_FALSE(ExtractZip((dir / "missing.zip").string(), (dir / "out4").string(), nullptr).ok);
}

class UnpackArchiveTest : public ::testing::Test {
 protected:
  UnpackArchiveTest() {
    man_ = std::make_unique<InstallMan>(testing::NullEngineOptions());
    man_->SetTaskCallback(&recorder_);
  }
  TempDir dir_;
  TaskRecorder recorder_;
  std::unique_ptr<InstallMan> man_;
};

TEST_F(UnpackArchiveTest, RenamesTheTopFolderAndReportsProgress) {
  DownloadEntry archive;
  archive.localPath = (dir_ / "game.zip").string();
  std::vector<Entry> entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back({"torvex/f" + std::to_string(i), "utf8", std::string(4000 * i, 'x')});
  }
  MakeZip(archive.localPath, entries);
  archive.size = fs::file_size(archive.localPath);
  man_->packageBytes = archive.size;
  const std::string folder = (dir_ / "games/2.0").string();
  ASSERT_TRUE(man_->UnpackArchive(archive, folder, "torvex", "game"));
  EXPECT_TRUE(fs::exists(folder + "/game/f7"));
  EXPECT_FALSE(fs::exists(folder + "/torvex"));
  ASSERT_EQ(recorder_.install.size(), 8u);
  EXPECT_GE(recorder_.install.front(), 95);
  EXPECT_LE(recorder_.install.back(), 100);
  EXPECT_TRUE(std::is_sorted(recorder_.install.begin(), recorder_.install.end()));
  EXPECT_GT(recorder_.install.back(), recorder_.install.front());

  // Without a "torvex" top folder nothing is moved.
  MakeZip(archive.localPath, {{"data/a.txt", "utf8", "a"}});
  ASSERT_TRUE(man_->UnpackArchive(archive, folder + "b", "torvex", "game"));
  EXPECT_EQ(Tree(folder + "b"), (std::vector<std::string>{"data/", "data/a.txt"}));
}

TEST_F(UnpackArchiveTest, AFailureNamesTheEntry) {
  DownloadEntry archive;
  archive.localPath = (dir_ / "game.zip").string();
  MakeZip(archive.localPath, {{"torvex/../../x", "utf8", "x"}});
  EXPECT_FALSE(man_->UnpackArchive(archive, (dir_ / "v").string(), "torvex", "game"));
  EXPECT_NE(man_->unpackError.find("torvex/../../x"), std::string::npos) << man_->unpackError;
}

}  // namespace
}  // namespace vellarena
