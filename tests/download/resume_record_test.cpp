// The piece plan and the resume record: pure functions, no network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/downloader.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Tests the ranged downloader's pure helpers, with no network. PlanPieces and PieceCount split a
// file into contiguous pieces, taking the count from the processor count or from a chosen
// connection count. PieceRange gives each piece's range text and PieceTotal its byte total.
// ResumeRecordText writes a DownloadInfo as compact JSON, and LoadResumeRecord and
// ParseResumeRecord read it back. RecordMatches decides whether a loaded record belongs to a given
// URL, destination and size; damaged, mismatched and oversized records are each shown to be
// refused.
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct PlanCase {
  const char* name;
  uint64_t size;
  bool supportResume;
  uint32_t processors;
  std::vector<uint64_t> lengths;
  std::vector<std::string> ranges;  // empty: not checked
};

class PiecePlan : public ::testing::TestWithParam<PlanCase> {};

// Keeps a running offset, so each piece must start where the previous one ended and all lengths
// must add up to the size. New pieces carry no progress and are ranged only when resume is
// supported and the file is not empty. Their temp names are dst_id_ followed by the index.
TEST_P(PiecePlan, SplitsTheFile) {
  const PlanCase& c = GetParam();
  const std::vector<Piece> pieces =
      PlanPieces("/d/file.exe", c.size, c.supportResume, c.processors);
  ASSERT_EQ(pieces.size(), c.lengths.size());
  EXPECT_EQ(PieceCount(c.size, c.supportResume, c.processors),
            static_cast<int32_t>(c.lengths.size()));
  uint64_t offset = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].start, offset);
    EXPECT_EQ(pieces[i].length, c.lengths[i]);
    EXPECT_EQ(pieces[i].seek, 0u);
    EXPECT_FALSE(pieces[i].bFinished);
    EXPECT_FALSE(pieces[i].failed);
    EXPECT_EQ(pieces[i].bRange, c.supportResume && c.size > 0);
    EXPECT_EQ(pieces[i].tmp, "/d/file.exe_id_" + std::to_string(i));
    if (!c.ranges.empty()) {
      EXPECT_EQ(PieceRange(pieces[i]), c.ranges[i]);
    }
    offset += pieces[i].length;
  }
  EXPECT_EQ(offset, c.size);
}

// 100,000,000 bytes on 8 processors gives three pieces of 33,333,333 bytes, and the last also
// takes the remainder of 1. At exactly 1 GiB, 16 processors give nine pieces, while one byte less
// gives three. Zero processors plan as two, and no range support or an empty file gives one piece.
// Range texts overlap by one byte: 0-33333333 is followed by 33333333-66666666.
INSTANTIATE_TEST_SUITE_P(
    Table, PiecePlan,
    ::testing::Values(
        PlanCase{"HundredMillionOnEight",
                 100'000'000,
                 true,
                 8,
                 {33'333'333, 33'333'333, 33'333'334},
                 {"0-33333333", "33333333-66666666", "66666666-100000000"}},
        PlanCase{"OneGibOnSixteen",
                 kGiB,
                 true,
                 16,
                 {119'304'647, 119'304'647, 119'304'647, 119'304'647, 119'304'647, 119'304'647,
                  119'304'647, 119'304'647, 119'304'648},
                 {}},
        PlanCase{"JustBelowOneGibOnSixteen",
                 kGiB - 1,
                 true,
                 16,
                 {357'913'941, 357'913'941, 357'913'941},
                 {}},
        PlanCase{"ZeroProcessorsMeansTwo", 1001, true, 0, {500, 501}, {"0-500", "500-1001"}},
        PlanCase{"OneProcessor", 1000, true, 1, {1000}, {"0-1000"}},
        PlanCase{"NoRangeSupport", 100'000'000, false, 8, {100'000'000}, {}},
        PlanCase{"EmptyFile", 0, true, 8, {0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A chosen connection count replaces the processor rule for ranged files of any size.
TEST(PiecePlan, AChosenConnectionCountOverridesTheProcessorRule) {
  // A chosen count of 8 gives 8 and 1 gives 1, and 99 on a 100-byte file is capped at 16. A count
  // of 0 falls back to the processor rule: nine pieces for 1 GiB on 16, two for 1000 bytes on 2.
  // No range support or size 0 stays at one piece.
  struct Row {
    uint64_t size;
    bool supportResume;
    uint32_t processors;
    int32_t connections;
    int32_t pieces;
  } rows[] = {
      {100'000'000, true, 2, 8, 8}, {100'000'000, true, 8, 1, 1}, {kGiB, true, 2, 16, 16},
      {kGiB, true, 16, 0, 9},       {1000, true, 2, 0, 2},        {100'000'000, false, 2, 8, 1},
      {0, true, 2, 8, 1},           {100, true, 2, 99, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.size << " " << row.connections);
    EXPECT_EQ(PieceCount(row.size, row.supportResume, row.processors, row.connections), row.pieces);
    const std::vector<Piece> pieces =
        PlanPieces("/d/f", row.size, row.supportResume, row.processors, row.connections);
    ASSERT_EQ(pieces.size(), static_cast<size_t>(row.pieces));
    // Whatever the count, the last piece must end exactly at the size.
    EXPECT_EQ(pieces.back().start + pieces.back().length, row.size);
    DownloadInfo info;
    info.supportResume = row.supportResume;
    info.size = row.size;
    info.url = "u";
    info.dst = "/d/f";
    info.range = pieces;
    // A resumed download of any chosen plan is recognised as this download's.
    EXPECT_EQ(RecordMatches(info, "u", "/d/f", row.size), row.supportResume && row.size > 0);
  }
}

// A ranged piece that has a successor counts one extra byte, because its range text includes the
// next piece's first byte. Piece 0 is 500 long and totals 501. The last piece, 501 long, totals
// 501, and an unranged piece totals the whole 1001.
TEST(PieceTotal, CountsTheExtraByteExceptAtTheEnd) {
  const auto pieces = PlanPieces("/f", 1001, true, 2);
  EXPECT_EQ(PieceTotal(pieces[0], 1001), 501u);  // 0-500: the next piece's first byte too
  EXPECT_EQ(PieceTotal(pieces[1], 1001), 501u);  // 500-1001: the file ends at 1000
  EXPECT_EQ(PieceTotal(PlanPieces("/f", 1001, false, 2)[0], 1001), 1001u);
}

// A two-piece record for 1001 bytes. Piece 0 is finished with seek 501, which covers its extra
// byte, and piece 1 is part-way at seek 17. The URL holds quotes and the path holds high bytes, to
// exercise escaping.
DownloadInfo SampleInfo() {
  DownloadInfo info;
  info.supportResume = true;
  info.size = 1001;
  info.url = "https://h.example/f?a=1&b=\"2\"";
  info.dst = "/tmp/d\xC3\xA9j\xC3\xA0/f.zip";
  info.range = PlanPieces(info.dst, info.size, true, 2);
  info.range[0].bFinished = true;
  info.range[0].seek = 501;
  info.range[1].seek = 17;
  return info;
}

// Members are sorted by byte at both levels with no white space, and the URL's quotes are
// backslash-escaped. The expected text keeps the path bytes as they are.
TEST(ResumeRecord, IsCompactWithMembersInByteOrder) {
  EXPECT_EQ(
      ResumeRecordText(SampleInfo()),
      "{\"dst\":\"/tmp/d\xC3\xA9j\xC3\xA0/f.zip\",\"range\":["
      "{\"bFinished\":true,\"bRange\":true,\"length\":500,\"seek\":501,\"start\":0,"
      "\"tmp\":\"/tmp/d\xC3\xA9j\xC3\xA0/f.zip_id_0\"},"
      "{\"bFinished\":false,\"bRange\":true,\"length\":501,\"seek\":17,\"start\":500,"
      "\"tmp\":\"/tmp/d\xC3\xA9j\xC3\xA0/f.zip_id_1\"}],"
      "\"size\":1001,\"supportResume\":true,\"url\":\"https://h.example/f?a=1&b=\\\"2\\\"\"}");
}

TEST(ResumeRecord, LoadsWhatWasWritten) {
  TempDir dir;
  const DownloadInfo info = SampleInfo();
  WriteFile(dir / "r.cfg", ResumeRecordText(info));
  DownloadInfo loaded;
  ASSERT_TRUE(LoadResumeRecord((dir / "r.cfg").string(), loaded));
  EXPECT_EQ(loaded.supportResume, info.supportResume);
  EXPECT_EQ(loaded.size, info.size);
  EXPECT_EQ(loaded.url, info.url);
  EXPECT_EQ(loaded.dst, info.dst);
  EXPECT_EQ(loaded.range, info.range);
  EXPECT_TRUE(RecordMatches(loaded, info.url, info.dst, info.size));
}

// A record without range still loads, with no pieces, but RecordMatches refuses it since there is
// nothing to resume.
TEST(ResumeRecord, MissingRangeLoadsWithoutPiecesAndDoesNotMatch) {
  TempDir dir;
  WriteFile(dir / "r.cfg", R"({"dst":"/f","size":10,"supportResume":true,"url":"u"})");
  DownloadInfo loaded;
  ASSERT_TRUE(LoadResumeRecord((dir / "r.cfg").string(), loaded));
  EXPECT_TRUE(loaded.range.empty());
  EXPECT_FALSE(RecordMatches(loaded, "u", "/f", 10));
}

struct DamagedCase {
  const char* name;
  std::string text;
};

class DamagedRecord : public ::testing::TestWithParam<DamagedCase> {};

// A failed load must leave the target untouched; presetting url makes any partial write visible.
TEST_P(DamagedRecord, DoesNotLoad) {
  TempDir dir;
  WriteFile(dir / "r.cfg", GetParam().text);
  DownloadInfo loaded;
  loaded.url = "untouched";
  EXPECT_FALSE(LoadResumeRecord((dir / "r.cfg").string(), loaded));
  EXPECT_EQ(loaded.url, "untouched");
}

// Replaces only the first occurrence and fails the test when the pattern is absent, so a change in
// the record's text cannot quietly turn a damaged case into a good one.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Built during static initialisation from SampleInfo, before the parameter list below uses it.
const std::string kGood = ResumeRecordText(SampleInfo());

// Wrong JSON types are refused rather than converted: a quoted size or seek, a negative size, a
// numeric supportResume. Missing required members are refused too, such as url or a piece's tmp.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRecord,
    ::testing::Values(
        DamagedCase{"Empty", ""}, DamagedCase{"Truncated", kGood.substr(0, kGood.size() / 2)},
        DamagedCase{"NotAnObject", "[1,2]"},
        DamagedCase{"SizeAsText", Replace(kGood, "\"size\":1001", "\"size\":\"1001\"")},
        DamagedCase{"NegativeSize", Replace(kGood, "\"size\":1001", "\"size\":-1")},
        DamagedCase{"SupportResumeAsNumber",
                    Replace(kGood, "\"supportResume\":true", "\"supportResume\":1")},
        DamagedCase{"SeekAsText", Replace(kGood, "\"seek\":17", "\"seek\":\"17\"")},
        DamagedCase{"RangeNotArray",
                    R"({"dst":"/f","range":{},"size":1,"supportResume":true,"url":"u"})"},
        DamagedCase{"PieceNotObject",
                    R"({"dst":"/f","range":[3],"size":1,"supportResume":true,"url":"u"})"},
        DamagedCase{"UrlMissing",
                    Replace(kGood, ",\"url\":\"https://h.example/f?a=1&b=\\\"2\\\"\"", "")},
        DamagedCase{"PieceTmpMissing",
                    Replace(kGood, ",\"tmp\":\"/tmp/d\xC3\xA9j\xC3\xA0/f.zip_id_1\"", "")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResumeRecord, MissingOrUnreadableFileDoesNotLoad) {
  TempDir dir;
  DownloadInfo loaded;
  EXPECT_FALSE(LoadResumeRecord("", loaded));
  EXPECT_FALSE(LoadResumeRecord((dir / "absent.cfg").string(), loaded));
  EXPECT_FALSE(LoadResumeRecord(dir.path().string(), loaded));  // a folder
}

struct MatchCase {
  const char* name;
  void (*change)(DownloadInfo&);
};

class RecordMismatch : public ::testing::TestWithParam<MatchCase> {};

// The unchanged sample matches. Each case breaks one rule: the same URL, size and dst, ranged
// pieces that tile the file, seek within each piece's total, complete finished pieces, and temp
// names in index order.
TEST_P(RecordMismatch, IsNotUsed) {
  const DownloadInfo good = SampleInfo();
  DownloadInfo record = good;
  GetParam().change(record);
  EXPECT_FALSE(RecordMatches(record, good.url, good.dst, good.size));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordMismatch,
    ::testing::Values(
        MatchCase{"OtherUrl", [](DownloadInfo& r) { r.url += "x"; }},
        MatchCase{"OtherSize", [](DownloadInfo& r) { r.size += 1; }},
        MatchCase{"OtherDst", [](DownloadInfo& r) { r.dst = "/tmp/other"; }},
        MatchCase{"NoRangeSupport", [](DownloadInfo& r) { r.supportResume = false; }},
        MatchCase{"NoPieces", [](DownloadInfo& r) { r.range.clear(); }},
        MatchCase{"UnrangedPiece", [](DownloadInfo& r) { r.range[1].bRange = false; }},
        MatchCase{"Gap", [](DownloadInfo& r) { r.range[1].start += 1; }},
        MatchCase{"TooShort", [](DownloadInfo& r) { r.range[1].length -= 1; }},
        MatchCase{"PastTheEnd", [](DownloadInfo& r) { r.range[1].length += 1; }},
        MatchCase{"SeekBeyondPiece", [](DownloadInfo& r) { r.range[1].seek = 502; }},
        MatchCase{"FinishedButShort", [](DownloadInfo& r) { r.range[0].seek = 500; }},
        MatchCase{"ForeignIdentifier", [](DownloadInfo& r) { r.range[1].tmp = r.range[0].tmp; }},
        MatchCase{"TooManyPieces",
                  [](DownloadInfo& r) {
                    r.range.clear();  // one consistent piece more than a plan can have
                    // With size 1001 and n = kMaxPieces + 1, each piece gets size / n bytes and
                    // the last takes the rest. The pieces still tile the file, so only their count
                    // is wrong.
                    const uint64_t n = kMaxPieces + 1, length = r.size / n;
                    for (uint64_t i = 0; i < n; ++i) {
                      Piece piece;
                      piece.start = i * length;
                      piece.length = i + 1 < n ? length : r.size - length * (n - 1);
                      piece.tmp = r.dst + "_id_" + std::to_string(i);
                      r.range.push_back(piece);
                    }
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Path bytes that are not valid UTF-8 must come back exactly. Three pieces make every tmp name
// carry the same bytes.
TEST(ResumeRecord, AnyPathBytesRoundTrip) {
  TempDir dir;
  DownloadInfo info = SampleInfo();
  // Latin-1 and broken sequences, and a code point the byte escapes reserve.
  info.dst = "/tmp/caf\xE9/\xFF\xFE\xC3/\xF4\x8F\xBC\x80/d\xC3\xA9j\xC3\xA0.zip";
  info.range = PlanPieces(info.dst, info.size, true, 3);
  const std::string text = ResumeRecordText(info);
  // Old records, with valid UTF-8 paths, read as they always did (SampleInfo above).
  WriteFile(dir / "r.cfg", text);
  DownloadInfo loaded;
  ASSERT_TRUE(LoadResumeRecord((dir / "r.cfg").string(), loaded));
  EXPECT_EQ(loaded.dst, info.dst);
  EXPECT_EQ(loaded.range, info.range);
  EXPECT_TRUE(RecordMatches(loaded, info.url, info.dst, info.size));
}

// The longest paths and URL, every byte escaped, in the most pieces a plan can have.
TEST(ResumeRecord, TheLargestRecordStaysWithinTheLimit) {
  // The byte 0x01 is a control character, which JSON requires to be escaped, so url and dst are as
  // long as possible once written. With kMaxPieces pieces, each tmp name repeats dst as well.
  DownloadInfo info;
  info.supportResume = true;
  info.size = kGiB;
  info.url = std::string(4096, '\x01');
  info.dst = std::string(4096, '\x01');
  info.range = PlanPieces(info.dst, info.size, true, 2, static_cast<int32_t>(kMaxPieces));
  const std::string text = ResumeRecordText(info);
  EXPECT_LE(text.size(), kMaxResumeRecordBytes);
  DownloadInfo loaded;
  ASSERT_TRUE(ParseResumeRecord(text, loaded));
  EXPECT_EQ(loaded.range, info.range);
}

// The limit is inclusive: a record padded with spaces to exactly kMaxResumeRecordBytes still
// loads. One byte more is refused by both the file loader and the text parser.
TEST(ResumeRecord, AFileAboveTheLimitIsRefusedUnread) {
  TempDir dir;
  std::string text = ResumeRecordText(SampleInfo());
  text.resize(kMaxResumeRecordBytes, ' ');  // trailing white space is still JSON
  WriteFile(dir / "r.cfg", text);
  DownloadInfo loaded;
  EXPECT_TRUE(LoadResumeRecord((dir / "r.cfg").string(), loaded));
  WriteFile(dir / "r.cfg", text + " ");
  EXPECT_FALSE(LoadResumeRecord((dir / "r.cfg").string(), loaded));
  EXPECT_FALSE(ParseResumeRecord(text + " ", loaded));
}

}  // namespace
}  // namespace vellarena
