#include "install/game_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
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
// not ASCII), "cp936" (the name stored in CP936 without the UTF-8 mark), "raw" (the name
// given in hexadecimal, stored as those bytes), "zip64" (zip64 records forced), "link" (a
// symbolic link whose target is the data), "fifo", "chardev", "blockdev", "socket" (the
// Unix file type in the entry's attributes), "exec" (a file of mode 755), "random" (the
// data is a size: that many random bytes, the same for the same name). Prints each
// entry's local header offset, stored name length and compressed size.
const char kMakeZips[] = R"PY(
import random, sys, warnings, zipfile
warnings.simplefilter('ignore')  # a name written twice, on purpose
class Cp936Info(zipfile.ZipInfo):
    __slots__ = ()
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp936'), self.flag_bits & ~0x800
class RawInfo(zipfile.ZipInfo):
    __slots__ = ()
    def _encodeFilenameFlags(self):
        return bytes.fromhex(self.filename), self.flag_bits & ~0x800
modes = {'link': 0o120777, 'fifo': 0o010644, 'chardev': 0o020644, 'blockdev': 0o060644,
         'socket': 0o140644, 'exec': 0o100755}
args = sys.argv[1:]
while args:
    end = args.index('--') if '--' in args else len(args)
    path, rest, args = args[0], args[1:end], args[end + 1:]
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, kind, data in zip(rest[0::3], rest[1::3], rest[2::3]):
            maker = {'cp936': Cp936Info, 'raw': RawInfo}.get(kind, zipfile.ZipInfo)
            info = maker(name, (2024, 1, 2, 3, 4, 5))
            info.compress_type = zipfile.ZIP_DEFLATED
            if kind in modes:
                info.create_system = 3
                info.external_attr = modes[kind] << 16
            with z.open(info, 'w', force_zip64=(kind == 'zip64')) as f:
                f.write(random.Random(name).randbytes(int(data)) if kind == 'random'
                        else data.encode())
    with zipfile.ZipFile(path) as z:
        for i in sorted(z.infolist(), key=lambda i: i.header_offset):
            raw = len(i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437',
                                             'surrogateescape'))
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

// What an extraction left: each item's path, type and permissions, and a file's time,
// size and a hash of its bytes.
std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> items;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = fs::symlink_status(e.path());
    std::ostringstream item;
    item << fs::relative(e.path(), root).string() << " type " << static_cast<int>(status.type())
         << " mode " << std::oct << static_cast<int>(status.permissions()) << std::dec;
    if (status.type() == fs::file_type::regular) {
      const std::string bytes = ReadFile(e.path());
      item << " time " << fs::last_write_time(e.path()).time_since_epoch().count() << " size "
           << bytes.size() << " hash " << std::hash<std::string>{}(bytes);
    }
    items.push_back(item.str());
  }
  std::sort(items.begin(), items.end());
  return items;
}

// Several threads leave exactly what one leaves, on archives that are shared out and on
// those that are extracted in one pass because their entries would replace each other.
TEST(GamePackage, ThreadsLeaveWhatOnePassLeaves) {
  TempDir dir;
  std::vector<Entry> many, deep;
  for (int i = 0; i < 400; ++i) {
    many.push_back({"torvex/many/" + std::to_string(i % 7) + "/f" + std::to_string(i), "utf8",
                    std::string(i % 50, static_cast<char>('a' + i % 26))});
  }
  std::string path = "torvex";
  for (int i = 0; i < 40; ++i) {
    path += "/d" + std::to_string(i);
    deep.push_back({path + "/", "utf8", ""});
    deep.push_back({path + "/f.bin", "random", std::to_string(1000 * i)});
  }
  struct Row {
    const char* label;
    std::vector<Entry> entries;
  } rows[] = {
      {"zip64, CP936 and UTF-8 names, modes",
       {{"torvex/", "utf8", ""},
        {"torvex/Editor.exe", "zip64", "editor"},
        {"torvex/地图/说明.txt", "cp936", "gbk name"},
        {"torvex/编辑器.txt", "utf8", "utf8 name"},
        {"torvex/big.bin", "random", "300000"},
        {"torvex/run.sh", "exec", "#!/bin/sh\n"},
        {"torvex/text.txt", "zip64", std::string(100000, 'z')}}},
      {"empty files and folders",
       {{"torvex/empty/", "utf8", ""},
        {"torvex/a/b/", "utf8", ""},
        {"torvex/zero", "utf8", ""},
        {"torvex/a/zero", "utf8", ""},
        {"torvex/a/b/c.txt", "utf8", "c"},
        {"top.txt", "utf8", ""}}},
      {"deep folders", deep},
      {"many small files", many},
      {"the same name twice",
       {{"torvex/a.txt", "utf8", "first"},
        {"torvex/b.txt", "utf8", "b"},
        {"torvex/a.txt", "utf8", "second"}}},
      {"the same path spelled twice",
       {{"torvex/a.txt", "utf8", "first"},
        {"torvex/b.txt", "utf8", "b"},
        {"torvex/./a.txt", "utf8", "second"}}},
      {"a file where a folder is needed",
       {{"torvex/x", "utf8", "file"}, {"torvex/y", "utf8", "y"}, {"torvex/x/z", "utf8", "z"}}},
  };
  std::vector<Archive> archives;
  std::vector<fs::path> zips;
  for (const Row& row : rows) {
    archives.push_back({dir / (std::string(row.label) + ".zip"), row.entries});
    zips.push_back(archives.back().first);
  }
  MakeZips(archives);
  // Info-ZIP with forced zip64 records, folder entries and Unix modes.
  WriteFile(dir / "src/torvex/a/b/c/d/e.txt", "e");
  WriteFile(dir / "src/torvex/zero", "");
  WriteFile(dir / "src/torvex/run.sh", "#!/bin/sh\n");
  fs::permissions(dir / "src/torvex/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(dir / "src/torvex/empty");
  RunPython(R"PY(
import os, subprocess, sys
os.chdir(sys.argv[1])
subprocess.run(['zip', '-q', '-fz', '-r', '../infozip.zip', 'torvex'], check=True)
)PY",
            {(dir / "src").string()});
  zips.push_back(dir / "infozip.zip");

  for (const fs::path& zip : zips) {
    const std::string label = zip.stem().string();
    // libarchive does not put a folder in place of a file it wrote.
    const bool fails = label == "a file where a folder is needed";
    const auto count = ReadZipCentralDirectory(zip.string())->entries.size();
    for (const bool joinNames : {false, true}) {
      // The same folder each time: joined names show in the errors.
      const fs::path out = dir / "out";
      const ExtractResult single =
          ExtractZip(zip.string(), out.string(), nullptr, joinNames, {}, 1);
      EXPECT_EQ(single.ok, !fails) << label << ": " << single.error;
      const std::vector<std::string> tree = Snapshot(out);
      fs::remove_all(out);
      for (const size_t threads : {2, 4}) {
        std::vector<size_t> seen;
        std::mutex lock;
        const ExtractResult result = ExtractZip(
            zip.string(), out.string(),
            [&](size_t index) {
              std::lock_guard guard(lock);
              seen.push_back(index);
              return true;
            },
            joinNames, {}, threads);
        const std::string where = label + " on " + std::to_string(threads) + " threads";
        EXPECT_EQ(result.ok, single.ok) << where << ": " << result.error;
        EXPECT_EQ(result.error, single.error) << where;
        EXPECT_EQ(Snapshot(out), tree) << where;
        fs::remove_all(out);
        if (fails) continue;
        // Every entry was begun once.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen.size(), count) << where;
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i) << where;
      }
    }
  }
}

// With several threads the error is the one pass's: the first entry in the archive's
// order that fails, even when a later one fails first on another thread.
TEST(GamePackage, ThreadsReportTheFirstFailingEntry) {
  TempDir dir;
  struct Row {
    const char* label;
    std::vector<std::string> damaged;  // the entries whose data is damaged
    std::string named;                 // the one the error names
  } rows[] = {
      {"late", {"torvex/last.bin"}, "torvex/last.bin"},
      {"an early entry fails last", {"torvex/big.bin", "torvex/last.bin"}, "torvex/big.bin"},
      {"two early ones", {"torvex/s2.bin", "torvex/s3.bin", "torvex/last.bin"}, "torvex/s2.bin"},
  };
  std::vector<Entry> entries{{"torvex/big.bin", "random", "6000000"}};
  for (int i = 0; i < 12; ++i) {
    entries.push_back({"torvex/s" + std::to_string(i) + ".bin", "random", "20000"});
  }
  entries.push_back({"torvex/last.bin", "random", "20000"});
  const fs::path zip = dir / "game.zip";
  const auto positions = MakeZip(zip, entries);
  const std::string good = ReadFile(zip);
  for (const Row& row : rows) {
    std::string bytes = good;
    for (const std::string& name : row.damaged) {
      const size_t i = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.name == name; }) -
                       entries.begin();
      // Near the end of the entry's data, so that it fails only once nearly all is read.
      const ZipEntryPosition& p = positions[i];
      bytes[p.headerOffset + 30 + p.nameLength + p.compressedSize - 8] ^= 0x55;
    }
    WriteFile(zip, bytes);
    const ExtractResult single =
        ExtractZip(zip.string(), (dir / "one").string(), nullptr, false, {}, 1);
    EXPECT_FALSE(single.ok) << row.label;
    EXPECT_NE(single.error.find(row.named), std::string::npos) << row.label << ": " << single.error;
    for (size_t threads : {2, 4}) {
      const ExtractResult result =
          ExtractZip(zip.string(), (dir / "many").string(), nullptr, false, {}, threads);
      EXPECT_FALSE(result.ok) << row.label;
      EXPECT_EQ(result.error, single.error) << row.label << " on " << threads << " threads";
      fs::remove_all(dir / "many");
    }
    fs::remove_all(dir / "one");
  }
}

// Both ways of extracting (below the worker's own current folder, and with the names
// joined to the folder's path), each on one thread and on several.
class ExtractModeTest : public ::testing::TestWithParam<std::tuple<bool, size_t>> {};

TEST_P(ExtractModeTest, HostileEntriesAreRefusedAndNothingLeavesTheFolder) {
  const auto [joinNames, threads] = GetParam();
  TempDir dir;
  const std::string outside = (dir / "outside").string();
  // Each archive holds a harmless file, then the entry at fault; the error names it.
  struct Row {
    const char* label;
    std::vector<Entry> entries;
    std::string named;  // what the error must name
  } rows[] = {
      {"dot-dot", {{"../escape.txt", "utf8", "x"}}, "../escape.txt"},
      {"nested dot-dot", {{"torvex/../../escape.txt", "utf8", "x"}}, "torvex/../../escape.txt"},
      {"absolute", {{outside + "/abs.txt", "utf8", "x"}}, outside + "/abs.txt"},
      {"absolute link", {{"torvex/link", "link", outside}}, "torvex/link"},
      {"climbing link", {{"torvex/link", "link", "../../outside"}}, "torvex/link"},
      // Each link stays inside on its own; together they lead far above the folder.
      {"link chain",
       {{"l0", "link", "."},
        {"l1", "link", "l0/.."},
        {"l2", "link", "l1/.."},
        {"torvex2", "link", "l2/.."}},
       "l0"},
      {"link inside",
       {{"torvex/a.txt", "utf8", "a"}, {"torvex/sub/link", "link", "../a.txt"}},
       "torvex/sub/link"},
      {"character device", {{"torvex/tty", "chardev", ""}}, "torvex/tty"},
      {"block device", {{"torvex/disk", "blockdev", ""}}, "torvex/disk"},
      {"socket", {{"torvex/sock", "socket", ""}}, "torvex/sock"},
      // Not valid in CP936: named by its raw bytes.
      {"invalid CP936 name", {{"746f727665782fff802e747874", "raw", "x"}}, "torvex/\\xff\\x80.txt"},
  };
  std::vector<Archive> archives;
  for (const Row& row : rows) {
    std::vector<Entry> entries{{"torvex/ok.txt", "utf8", "fine"}};
    entries.insert(entries.end(), row.entries.begin(), row.entries.end());
    archives.push_back({dir / (std::string(row.label) + ".zip"), entries});
  }
  archives.push_back({dir / "cp936.zip", {{"torvex/地图.txt", "cp936", "gbk"}}});
  archives.push_back({dir / "fifo.zip", {{"torvex/pipe", "fifo", "data"}}});
  MakeZips(archives);
  for (const Row& row : rows) {
    const fs::path zip = dir / (std::string(row.label) + ".zip");
    const fs::path out = dir / "t/out";
    const ExtractResult result =
        ExtractZip(zip.string(), out.string(), nullptr, joinNames, {}, threads);
    EXPECT_FALSE(result.ok) << row.label;
    EXPECT_NE(result.error.find(row.named), std::string::npos) << row.label << ": " << result.error;
    std::vector<std::string> tree = Tree(dir / "t");
    std::erase(tree, "out/torvex/a.txt");  // the file before the link
    EXPECT_EQ(tree, (std::vector<std::string>{"out/", "out/torvex/", "out/torvex/ok.txt"}))
        << row.label;
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    fs::remove_all(dir / "t");
  }
  // The reader takes an entry marked as a FIFO for a file: never a FIFO on disk.
  ASSERT_TRUE(
      ExtractZip((dir / "fifo.zip").string(), (dir / "f").string(), nullptr, joinNames, {}, threads)
          .ok);
  EXPECT_EQ(fs::symlink_status(dir / "f/torvex/pipe").type(), fs::file_type::regular);
  // A folder reached through a link is written through its real path.
  fs::create_directories(dir / "in");
  fs::create_directory_symlink(dir / "in", dir / "via-link");
  ASSERT_TRUE(ExtractZip((dir / "cp936.zip").string(), (dir / "via-link/x").string(), nullptr,
                         joinNames, {}, threads)
                  .ok);
  EXPECT_EQ(ReadFile(dir / "in/x/torvex/地图.txt"), "gbk");
}

INSTANTIATE_TEST_SUITE_P(Modes, ExtractModeTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "JoinedNames"
                                                                      : "OwnFolder") +
                                  "On" + std::to_string(std::get<1>(info.param)) + "Threads";
                         });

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

// The old game folder left by an earlier installation is replaced without following
// it, and only once the new one is complete.
TEST_F(UnpackArchiveTest, TheOldGameFolderIsReplacedSafely) {
  DownloadEntry good, damaged;
  good.localPath = (dir_ / "good.zip").string();
  damaged.localPath = (dir_ / "damaged.zip").string();
  MakeZips({{good.localPath, {{"torvex/new.txt", "utf8", "new"}}},
            {damaged.localPath, {{"torvex/a.bin", "utf8", std::string(50000, 'a') + "tail"}}}});
  std::string bytes = ReadFile(damaged.localPath);
  bytes[60] = static_cast<char>(bytes[60] ^ 0x55);
  WriteFile(damaged.localPath, bytes);
  const fs::path install = dir_ / "install";
  const fs::path folder = install / "Games/q7/2.0";
  man_->installDirWithSep = install.string() + "/";
  WriteFile(dir_ / "victim/keep.txt", "mine");
  struct Row {
    const char* label;
    std::function<void()> oldGame;  // what the version folder holds before
    const DownloadEntry& archive;
    bool ok;
    std::string gameFile, content;  // what game/ holds after
  } rows[] = {
      {"game is a link to a folder outside",
       [&] { fs::create_directory_symlink(dir_ / "victim", folder / "game"); }, good, true,
       "new.txt", "new"},
      {"game is a link to a file outside",
       [&] { fs::create_symlink(dir_ / "victim/keep.txt", folder / "game"); }, good, true,
       "new.txt", "new"},
      {"a damaged package keeps the old game", [&] { WriteFile(folder / "game/old.txt", "old"); },
       damaged, false, "old.txt", "old"},
      {"a good package replaces it", [&] { WriteFile(folder / "game/old.txt", "old"); }, good, true,
       "new.txt", "new"},
  };
  for (const Row& row : rows) {
    fs::remove_all(install);
    fs::create_directories(folder);
    row.oldGame();
    EXPECT_EQ(man_->UnpackArchive(row.archive, folder.string(), "torvex", "game"), row.ok)
        << row.label << ": " << man_->unpackError;
    EXPECT_EQ(ReadFile(dir_ / "victim/keep.txt"), "mine") << row.label;
    EXPECT_EQ(fs::symlink_status(folder / "game").type(), fs::file_type::directory) << row.label;
    EXPECT_EQ(Tree(folder / "game"), std::vector<std::string>{row.gameFile}) << row.label;
    EXPECT_EQ(ReadFile(folder / "game" / row.gameFile), row.content) << row.label;
    // Nothing of the unpacking is left beside the game folder.
    EXPECT_EQ(Tree(folder).size(), 2u) << row.label << ::testing::PrintToString(Tree(folder));
  }

  // A version folder reached through a link that leads outside the installation is
  // neither unpacked into nor deleted from.
  fs::remove_all(install / "Games");
  fs::create_directories(install);
  fs::create_directory_symlink(dir_ / "victim", install / "Games");
  EXPECT_FALSE(man_->UnpackArchive(good, folder.string(), "torvex", "game"));
  EXPECT_NE(man_->unpackError.find("outside"), std::string::npos) << man_->unpackError;
  EXPECT_EQ(Tree(dir_ / "victim"), std::vector<std::string>{"keep.txt"});
}

// Unpacked into the installation folder itself (variants without a version folder):
// the top folder replaces the game folder, everything else merges with what is there.
TEST_F(UnpackArchiveTest, OtherItemsMergeWithTheFolder) {
  DownloadEntry archive;
  archive.localPath = (dir_ / "game.zip").string();
  MakeZip(archive.localPath, {{"torvex/x.txt", "utf8", "x"},
                              {"config/new.txt", "utf8", "new"},
                              {"config/same.txt", "utf8", "newer"},
                              {"readme.txt", "utf8", "r"}});
  const fs::path install = dir_ / "install";
  WriteFile(install / "config/keep.txt", "setup");
  WriteFile(install / "config/same.txt", "older");
  WriteFile(install / "game/old.txt", "old");
  WriteFile(install / "Platform.exe", "p");
  man_->installDirWithSep = install.string() + "/";
  ASSERT_TRUE(man_->UnpackArchive(archive, install.string() + "/", "torvex", "game"))
      << man_->unpackError;
  EXPECT_EQ(Tree(install), (std::vector<std::string>{"Platform.exe", "config/", "config/keep.txt",
                                                     "config/new.txt", "config/same.txt", "game/",
                                                     "game/x.txt", "readme.txt"}));
  EXPECT_EQ(ReadFile(install / "config/same.txt"), "newer");
}

TEST_F(UnpackArchiveTest, AStoppedUnpackingKeepsTheOldGame) {
  DownloadEntry archive;
  archive.localPath = (dir_ / "game.zip").string();
  MakeZip(archive.localPath, {{"torvex/big.bin", "utf8", std::string(100000, 'b')}});
  // Stopped inside an entry: asked before each entry and each of its data blocks.
  int blocks = 0;
  const ExtractResult stopped = ExtractZip(archive.localPath, (dir_ / "x").string(), nullptr, false,
                                           [&] { return ++blocks < 2; });
  EXPECT_FALSE(stopped.ok);
  EXPECT_NE(stopped.error.find("stopped while unpacking torvex/big.bin"), std::string::npos)
      << stopped.error;
  EXPECT_EQ(blocks, 2);

  const fs::path folder = dir_ / "games/2.0";
  WriteFile(folder / "game/old.txt", "old");
  man_->StopUnpacking();
  EXPECT_FALSE(man_->UnpackArchive(archive, folder.string(), "torvex", "game"));
  EXPECT_NE(man_->unpackError.find("stopped"), std::string::npos) << man_->unpackError;
  EXPECT_EQ(Tree(folder), (std::vector<std::string>{"game/", "game/old.txt"}));
}

// A directory that claims more unpacked bytes than the disk has free (a zip bomb, or a
// lie) is refused before anything is unpacked.
TEST_F(UnpackArchiveTest, MoreThanTheFreeSpaceIsRefusedBeforehand) {
  DownloadEntry archive;
  archive.localPath = (dir_ / "bomb.zip").string();
  std::vector<Entry> entries;
  for (int i = 0; i < 1100; ++i) entries.push_back({"torvex/" + std::to_string(i), "utf8", "a"});
  MakeZip(archive.localPath, entries);
  // Each central directory entry claims almost 4 GiB unpacked: 4.3 TiB in all.
  std::string bytes = ReadFile(archive.localPath);
  for (size_t p = bytes.find("PK\x01\x02"); p != std::string::npos;
       p = bytes.find("PK\x01\x02", p + 4)) {
    bytes.replace(p + 24, 4, "\xfe\xff\xff\xff");
  }
  WriteFile(archive.localPath, bytes);
  const auto directory = ReadZipCentralDirectory(archive.localPath);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->unpackedBytes, uint64_t{1100} * 0xfffffffe);

  const fs::path folder = dir_ / "games/2.0";
  WriteFile(folder / "game/old.txt", "old");
  EXPECT_FALSE(man_->UnpackArchive(archive, folder.string(), "torvex", "game"));
  EXPECT_NE(man_->unpackError.find("not enough free space"), std::string::npos)
      << man_->unpackError;
  EXPECT_EQ(Tree(folder), (std::vector<std::string>{"game/", "game/old.txt"}));
}

// Cancelled once the unpacking has begun: the unpacking and the steps after it finish,
// so the user has the new game and a complete installation.
TEST_F(UnpackArchiveTest, ACancelDuringTheUnpackingWaitsForIt) {
  class CancelAt95 : public TaskRecorder {
   public:
    explicit CancelAt95(InstallMan& man) : man_(man) {}
    void OnInstallProgress(int32_t percent) override {
      if (percent == 95) man_.cancelled.exchange(true);
      TaskRecorder::OnInstallProgress(percent);
    }

   private:
    InstallMan& man_;
  } recorder(*man_);
  man_->SetTaskCallback(&recorder);
  const fs::path install = dir_ / "install";
  DownloadEntry game;
  game.kind = DownloadEntry::kGamePackage;
  game.localPath = (dir_ / "game.zip").string();
  game.bigVersion = "2.0";
  MakeZip(game.localPath, {{"torvex/new.txt", "utf8", "new"}, {"torvex/b.txt", "utf8", "b"}});
  game.size = fs::file_size(game.localPath);
  man_->entries = {game};
  WriteFile(install / "Games/q7/2.0/game/old.txt", "old");
  man_->SetupAndUnpack({}, install.string() + "/");
  EXPECT_TRUE(man_->cancelled);
  EXPECT_FALSE(man_->unpackFailed) << man_->unpackError;
  EXPECT_EQ(Tree(install / "Games/q7/2.0/game"), (std::vector<std::string>{"b.txt", "new.txt"}));
  EXPECT_EQ(recorder.finished, 1);
  EXPECT_FALSE(fs::exists(game.localPath));  // the downloads went as after any installation
}

TEST(GamePackage, RemoveInsideNeverFollowsALinkNorLeavesTheRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  WriteFile(dir / "victim/keep.txt", "mine");
  struct Row {
    const char* label;
    std::function<void()> make;
    std::string path;  // below root
    bool removed;      // the named item is gone
  } rows[] = {
      {"folder", [&] { WriteFile(root / "a/game/f.txt", "x"); }, "a/game", true},
      {"link to a folder, with a trailing slash",
       [&] { fs::create_directory_symlink(dir / "victim", root / "game"); }, "game/", true},
      {"link to a folder", [&] { fs::create_directory_symlink(dir / "victim", root / "game"); },
       "game", true},
      {"folder holding a link",
       [&] {
         fs::create_directories(root / "game");
         fs::create_directory_symlink(dir / "victim", root / "game/l");
       },
       "game", true},
      {"below a link", [&] { fs::create_directory_symlink(dir / "victim", root / "via"); },
       "via/keep.txt", false},
      {"climbing out", [] {}, "../victim", false},
      {"the root itself", [] {}, ".", false},
  };
  for (const Row& row : rows) {
    fs::remove_all(root);
    fs::create_directories(root);
    row.make();
    const std::string path = (root / row.path).string();
    std::string error;
    const bool ok = RemoveInside(path, root.string() + "/", &error);
    EXPECT_EQ(ok, row.removed) << row.label << ": " << error;
    if (row.removed) {
      EXPECT_EQ(fs::symlink_status(root / fs::path(row.path).parent_path() /
                                   fs::path(row.path).filename())
                    .type(),
                fs::file_type::not_found)
          << row.label;
    }
    EXPECT_EQ(ReadFile(dir / "victim/keep.txt"), "mine") << row.label;
    EXPECT_TRUE(fs::is_directory(root)) << row.label;
  }
}

TEST(GamePackage, EntryNamesAreEscapedForMessages) {
  EXPECT_EQ(EscapeEntryName("torvex/a.txt"), "torvex/a.txt");
  EXPECT_EQ(EscapeEntryName(std::string("a\xff\x80\n\0b\\", 7)), "a\\xff\\x80\\x0a\\x00b\\x5c");
}

}  // namespace
}  // namespace vellarena
