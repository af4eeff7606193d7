// The upload format and the analytics files, byte by byte.
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/agent.h"
#include "analytics/batch.h"
#include "analytics/da_log.h"
#include "analytics/da_store.h"
#include "analytics/device_info.h"
#include "analytics/uploader.h"
#include "analytics_support.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

using testing::FakeClock;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// A 32-digit hexadecimal key, the form the usable-key test accepts.
constexpr char kKey[] = "00112233445566778899AABBCCDDEEFF";

TEST(RecordFormat, StringsAreEscapedAsTheReceiverReadsThem) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://maps.example/a?b=1", R"("https:\/\/maps.example\/a?b=1")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"中文 é", "\"中文 é\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    RecordWriter::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
    // Parsing back must return the input, so each escape form stays valid JSON.
    EXPECT_EQ(nlohmann::json::parse(out), c.in) << "not JSON for " << c.in;
  }
}

// A repeated attribute key stays where it first appeared but takes its last value, and an empty
// key is kept as a member.
TEST(RecordFormat, MembersInOrderAndRepeatedAttributesAtTheirFirstPlace) {
  const std::string text =
      RecordWriter()
          .Str("dataType", "e")
          .Num("occurTime", 1700000000)
          .Num("big", 12345678901234LL)
          .Attributes("attributes",
                      {{"checked", "1"}, {"url", "a/b"}, {"checked", "0"}, {"", "empty key"}})
          .Text();
  // checked shows up once, in first place, with the later value 0, and a number past 32 bits is
  // written in full.
  EXPECT_EQ(text, R"({"dataType":"e","occurTime":1700000000,"big":12345678901234,)"
                  R"("attributes":{"checked":"0","url":"a\/b","":"empty key"}})");
}

// Inflates a whole gzip stream in one call; windowBits 16 + 15 tells zlib to expect the gzip
// wrapper with the largest window.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
  // 4194304 bytes, far above the 528890-byte largest input.
  std::string out(1 << 22, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH must reach Z_STREAM_END in this one call, so output past the buffer fails the check.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(UploadFormat, GzipFrameIsAStandardMemberWithOurHeader) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"dataType\":\"e\",\"n\":" + std::to_string(i) + "}\n";
  // Empty input, a single byte, and 20000 lines totalling 528890 bytes.
  for (const std::string& input : {std::string(), std::string("x"), big}) {
    const std::string gzip = GzipFrame(input);
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(gzip.size(), 18u);
    EXPECT_EQ(gzip.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x0b", 10));
    const uint32_t length = static_cast<uint32_t>(input.size());
    // The last four bytes hold the input length modulo 2^32, least significant byte first; for the
    // one-byte input that is 01 00 00 00.
    EXPECT_EQ(gzip.substr(gzip.size() - 4),
              std::string({static_cast<char>(length & 0xff), static_cast<char>(length >> 8 & 0xff),
                           static_cast<char>(length >> 16 & 0xff),
                           static_cast<char>(length >> 24 & 0xff)}));
    EXPECT_EQ(Gunzip(gzip), input);  // zlib checks the CRC-32 and the length too
  }
}

TEST(UploadFormat, EncryptionPadsToTheNextBlockAndAWholeBlockOnAMultipleOf16) {
  CDaEncryptor encryptor(kKey);
  ASSERT_TRUE(encryptor.usable());
  // Lengths around the 16-byte block: 1 and 15 give 16, 16 and 17 give 32, 32 gives 48 and 1000
  // gives 1008.
  for (std::size_t length : {1u, 15u, 16u, 17u, 32u, 1000u}) {
    const std::string plain(length, 'a');
    const std::string cipher = encryptor.Encrypt(plain);
    EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16) << length;
  }
  // A real batch whose gzip length divides by 16 grows by a full block and decrypts back.
  std::string batch;
  std::string gzip;
  // Adds lines until the gzip frame is a non-empty multiple of 16 bytes; i * 7919 % 1000 varies
  // the text so the compressed length keeps moving.
  for (int i = 0; gzip.size() % 16 != 0 || gzip.empty(); ++i) {
    batch += "line " + std::to_string(i * 7919 % 1000) + "\n";
    gzip = GzipFrame(batch);
  }
  const std::string cipher = encryptor.Encrypt(gzip);
  EXPECT_EQ(cipher.size(), gzip.size() + 16);
  // DecodeUpload undoes both the encryption and the gzip frame, giving back the batch text.
  EXPECT_EQ(mirror::DecodeUpload(cipher, kKey), batch);
  // With a key that differs only in its first two digits, decoding gives no text at all rather
  // than garbage.
  EXPECT_EQ(mirror::DecodeUpload(cipher, "FF112233445566778899AABBCCDDEEFF"), std::nullopt);
}

TEST(UploadFormat, OnlyA32DigitHexKeyIsUsable) {
  // Empty, too short, a non-hexadecimal digit, two digits too many; with any of them Encrypt
  // returns an empty string.
  for (const std::string key :
       {"", "0011", "00112233445566778899AABBCCDDEEFG", "00112233445566778899AABBCCDDEEFF00"}) {
    EXPECT_FALSE(CDaEncryptor(key).usable()) << key;
    EXPECT_EQ(CDaEncryptor(key).Encrypt("x"), "");
  }
}

TEST(UploadFormat, ReceiverSetting) {
  const struct {
    const char* setting;
    const char* url;
  } cases[] = {
      {"receiver.vellarena.example", "http://receiver.vellarena.example/receiver"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/receiver"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/receiver"},
      {"https://da.example/api", "https://da.example/api/receiver"},
      {"", ""},
      {"host/path", ""},
      {"user@host", ""},
      {"host name", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CDaUploader::ReceiverUrl(c.setting), c.url) << c.setting;
}

// --- state and pending files ---

TEST(StateFile, RoundTripAnd76Bytes) {
  TempDir dir;
  CDaStore store(dir.path().string());
  EXPECT_EQ(store.LoadState(), std::nullopt);
  store.UpdateState([](StateRecord& r) {
    r.nextUploadNum = 7;
    r.firstLaunchTime = 1700000000;
    r.deviceId = std::string(40, 'A');
    r.sessionCounter = 12;
    r.lastSessionEndTime = 1700000500;
  });
  // A second update starts from the stored record, so only the counter changes and the other
  // fields survive.
  store.UpdateState([](StateRecord& r) { r.sessionCounter = 13; });
  EXPECT_EQ(fs::file_size(store.StatePath()), 76u);
  const auto state = store.LoadState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->nextUploadNum, 7u);
  EXPECT_EQ(state->firstLaunchTime, 1700000000u);
  EXPECT_EQ(state->deviceId, std::string(40, 'A'));
  EXPECT_EQ(state->sessionCounter, 13u);
  EXPECT_EQ(state->lastSessionEndTime, 1700000500u);
  // Layout: digest, then little-endian fields at their offsets.
  const std::string file = testing::ReadFile(store.StatePath());
  // The first 20 bytes are the SHA-1 of the 56 that follow, 76 in all.
  EXPECT_EQ(file.substr(0, 20), Sha1(file.substr(20)));
  // nextUploadNum 7 is the first field, little-endian right after the digest.
  EXPECT_EQ(file.substr(20, 4), std::string("\x07\x00\x00\x00", 4));
  // sessionCounter sits 48 bytes into the field block and holds the second update's value, 13.
  EXPECT_EQ(file.substr(20 + 48, 4), std::string("\x0d\x00\x00\x00", 4));
}

TEST(StateFile, AlteredShortOrForeignFilesAreDeleted) {
  TempDir dir;
  CDaStore store(dir.path().string());
  store.UpdateState([](StateRecord& r) { r.sessionCounter = 5; });
  const std::string good = testing::ReadFile(store.StatePath());
  // Bad files: one byte short, empty, and 76 zero bytes.
  std::vector<std::string> bad = {good.substr(0, 75), "", std::string(76, '\0')};
  // One bit flipped in the first and last digest bytes and in three places of the field block, so
  // both parts are checked.
  for (std::size_t at : {0u, 19u, 20u, 47u, 75u}) {
    std::string altered = good;
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    bad.push_back(altered);
  }
  for (const auto& content : bad) {
    WriteFile(store.StatePath(), content);
    EXPECT_EQ(store.LoadState(), std::nullopt);
    // A file that fails to load is deleted, not kept for a later try.
    EXPECT_FALSE(fs::exists(store.StatePath()));
  }
  // An update over a damaged file starts from zero.
  WriteFile(store.StatePath(), bad.back());
  store.UpdateState([](StateRecord& r) { r.firstLaunchTime = 9; });
  // The damaged file is dropped, so the update begins from a zeroed record and the old counter 5
  // is gone.
  EXPECT_EQ(store.LoadState()->sessionCounter, 0u);
  // A link is not followed.
  fs::remove(store.StatePath());
  WriteFile(dir / "elsewhere", good);
  fs::create_symlink(dir / "elsewhere", store.StatePath());
  // A symbolic link is refused even though its target holds a valid record.
  EXPECT_EQ(store.LoadState(), std::nullopt);
}

TEST(PendingFile, RoundTripThenDeleted) {
  TempDir dir;
  CDaStore store(dir.path().string());
  const std::deque<std::string> payloads = {std::string(16, 'a'), std::string(32, '\0'), "xyz"};
  store.SavePending(payloads);
  const std::string file = testing::ReadFile(store.PendingPath());
  // 20-byte digest, 4-byte count, a 4-byte length before each payload, then the bytes: 20 + 4 + 3
  // * 4 + 51 = 87.
  EXPECT_EQ(file.size(), 20u + 4 + 3 * 4 + 16 + 32 + 3);
  EXPECT_EQ(store.LoadPending(), payloads);
  EXPECT_FALSE(fs::exists(store.PendingPath()));
  store.SavePending({});
  EXPECT_FALSE(fs::exists(store.PendingPath()));
}

TEST(PendingFile, DamagedFilesLoadNothingOrTheWholePayloadsBeforeADamagedOne) {
  TempDir dir;
  CDaStore store(dir.path().string());
  // A correct digest over the rest, so each case tests the body rules apart from the digest check.
  auto withDigest = [](const std::string& rest) { return Sha1(rest) + rest; };
  auto u32 = [](uint32_t v) {
    return std::string({static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff),
                        static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 24 & 0xff)});
  };
  // A bare digest, count 0, count 65536 with one whole payload, a wrong digest, a second length of
  // 100 past the end, and count 3 over two payloads.
  const struct {
    std::string file;
    std::deque<std::string> loaded;
  } cases[] = {
      {std::string(20, 'x'), {}},
      {withDigest(u32(0)), {}},
      {withDigest(u32(65536) + u32(1) + "a"), {}},
      {std::string(20, '\0') + u32(1) + u32(1) + "a", {}},  // wrong digest
      {withDigest(u32(2) + u32(1) + "a" + u32(100) + "bc"), {"a"}},
      {withDigest(u32(3) + u32(1) + "a" + u32(2) + "bc"), {"a", "bc"}},
  };
  for (const auto& c : cases) {
    WriteFile(store.PendingPath(), c.file);
    EXPECT_EQ(store.LoadPending(), c.loaded);
    EXPECT_FALSE(fs::exists(store.PendingPath()));
  }
}

// --- log ---

TEST(DaLog, CutsAtTheFirstBannerPastHalfThenAppendsItsOwnBanner) {
  TempDir dir;
  const std::string path = (dir / "winda_k.log").string();
  std::string text = std::string(CDaLog::kStartBanner) + "\n";
  // Filler brings the text to exactly 150000 bytes, so the second banner starts there, past the
  // middle of the 200000-byte file.
  text += std::string(150000 - text.size() - 1, 'a') + "\n";
  ASSERT_EQ(text.size(), 150000u);
  text += std::string(CDaLog::kStartBanner) + "\n";
  // The expected survivor: the second banner line and the b filler, which has no closing newline.
  const std::string tail = text.substr(150000) + std::string(200000 - text.size(), 'b');
  text += std::string(200000 - text.size(), 'b');
  WriteFile(path, text);
  FakeClock clock;
  {
    CDaLog log(clock);
    // Opening cuts the 200000-byte file and then writes the log's own start banner.
    log.Open(path);
    log.Write("after %d", 1);
  }
  const std::string cut = testing::ReadFile(path);
  ASSERT_GT(cut.size(), tail.size());
  EXPECT_EQ(cut.substr(0, tail.size()), tail);
  const auto lines = testing::Lines(cut.substr(tail.size()));
  ASSERT_EQ(lines.size(), 4u);  // start banner, message, end banner, empty line
  EXPECT_NE(lines[0].find(CDaLog::kStartBanner), std::string::npos);
  EXPECT_NE(lines[2].find(CDaLog::kEndBanner), std::string::npos);
}

TEST(DaLog, WithoutALaterBannerTheNewerHalfIsKeptFromALineStart) {
  const std::string noLater = std::string(CDaLog::kStartBanner) + "\n" + std::string(1000, 'x') +
                              "\n" + std::string(500, 'y') + "\n";
  // The y line starts past the middle while the banner and x lines start before it, so only the y
  // line is kept.
  EXPECT_EQ(CDaLog::CutText(noLater), std::string(500, 'y') + "\n");
  // No line begins in the newer half: nothing of it is a whole line to keep.
  EXPECT_EQ(CDaLog::CutText(std::string(CDaLog::kStartBanner) + "\n" + std::string(1000, 'x')), "");
  // A banner line that starts before half is not a cut point even when its text ends past it.
  const std::string prefixed = std::string(90, 'x') + "\n12-13 04:50:28.416:[1-1]\t" +
                               CDaLog::kStartBanner + "\n" + std::string(40, 'y') +
                               "\n12-13 04:50:28.416:[1-1]\t" + CDaLog::kStartBanner + "\nz\n";
  // With banner length B the text is 186 + 2B bytes and its middle 93 + B; the first banner line
  // starts at 91, before it, and the second at 158 + B, after it.
  const std::string cut = CDaLog::CutText(prefixed);
  EXPECT_EQ(cut, std::string("12-13 04:50:28.416:[1-1]\t") + CDaLog::kStartBanner + "\nz\n");
}

TEST(DaLog, LineFormLongMessagesAndTheTwoSecondLock) {
  TempDir dir;
  const std::string path = (dir / "winda_k.log").string();
  FakeClock clock;
  CDaLog log(clock);
  log.Write("before open");  // dropped
  log.Open(path);
  // 2048 characters are written whole; 2049 are replaced by the kTooLong notice.
  log.Write("%s", std::string(2048, 'm').c_str());
  log.Write("%s", std::string(2049, 'm').c_str());
  // While another writer holds the lock, a line waits two seconds and is then dropped.
  ASSERT_TRUE(clock.Wait(log.LockForTesting(), std::chrono::milliseconds(0)));
  std::thread writer([&] { log.Write("dropped"); });
  // The writer must be waiting before the clock moves, or its two-second deadline would be
  // measured from the moved time.
  clock.AwaitWaiters(1);
  clock.Advance(std::chrono::milliseconds(2000));
  writer.join();
  log.LockForTesting().Set();
  log.Write("last");
  const auto lines = testing::Lines(testing::ReadFile(path));
  // The opening banner, the 2048-character line, the notice and last; the dropped writes leave no
  // line.
  ASSERT_EQ(lines.size(), 4u);
  const std::string prefix = "^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d:\\[" +
                             std::to_string(::getpid()) + "-\\d+\\]\t";
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(prefix + "\\*+InitLogFile\\*+$"))) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(prefix + "m{2048}$")));
  EXPECT_TRUE(std::regex_search(lines[2], std::regex(prefix + CDaLog::kTooLong + "$")));
  EXPECT_TRUE(std::regex_search(lines[3], std::regex(prefix + "last$")));
}

// --- device information ---

TEST(DeviceInfo, LinuxForms) {
  // PRETTY_NAME wins over NAME, NAME serves alone, and empty text gives Linux; x86_64 and aarch64
  // add 64bits, i686 32bits.
  EXPECT_EQ(OsName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                   "x86_64"),
            "Debian GNU/Linux 12 (bookworm) 64bits");
  EXPECT_EQ(OsName("NAME=Alpine\n", "i686"), "Alpine 32bits");
  EXPECT_EQ(OsName("", "aarch64"), "Linux 64bits");
  const struct {
    const char *release, *version;
  } versions[] = {{"6.1.0-18-amd64", "6.1.0"},           {"5.15.0", "5.15.0"}, {"6.8", "6.8.0"},
                  {"4.19.94-300.el8.x86_64", "4.19.94"}, {"", "0.0.0"},        {"x", "0.0.0"}};
  // The leading three numbers of the release; a missing third becomes 0, and text without numbers
  // gives 0.0.0.
  for (const auto& v : versions) EXPECT_EQ(OsVersion(v.release), v.version) << v.release;
  const struct {
    const char *locale, *language, *country;
  } locales[] = {{"zh_TW.UTF-8", "Chinese(Traditional)", "Taiwan"},
                 {"en_US.UTF-8", "English", "United States"},
                 {"zh_CN.GB18030", "Chinese(Simplified)", "PRC"},
                 {"en_GB", "English", "United Kingdom"},
                 {"zh_HK.UTF-8@cjk", "Chinese(Traditional)", "Hong Kong SAR"},
                 {"de_DE.UTF-8", "Others", "Others"},
                 {"C.UTF-8", "Others", "Others"},
                 {"", "Others", "Others"}};
  // Only the language_territory part counts; zh_TW and zh_HK give traditional, zh_CN simplified
  // Chinese, and unlisted locales Others.
  for (const auto& l : locales) {
    EXPECT_STREQ(LocaleFor(l.locale).language, l.language) << l.locale;
    EXPECT_STREQ(LocaleFor(l.locale).country, l.country) << l.locale;
  }
  EXPECT_EQ(SdkVersion("1.0.8"), "1.0.8.0");
  EXPECT_EQ(SdkVersion("2.1.3.4"), "2.1.3.4");
}

TEST(DeviceInfo, ModelFromThePowerSupplies) {
  TempDir dir;
  const fs::path supplies = dir / "power_supply";
  fs::create_directories(supplies);
  EXPECT_EQ(DeviceModel(supplies.string()), "Desktop");  // nothing known about a battery
  WriteFile(supplies / "AC" / "type", "Mains\n");
  WriteFile(supplies / "hidpp_battery_0" / "type", "Battery\n");
  WriteFile(supplies / "hidpp_battery_0" / "scope", "Device\n");
  // A Battery whose scope is Device does not count; AC mains alone leave it Desktop.
  EXPECT_EQ(DeviceModel(supplies.string()), "Desktop");
  WriteFile(supplies / "BAT0" / "type", "Battery\n");
  EXPECT_EQ(DeviceModel(supplies.string()), "Laptop");
  EXPECT_EQ(DeviceModel((dir / "missing").string()), "Desktop");
}

// Only interfaces with a device subfolder are physical; lo and docker0 lack one and are skipped.
TEST(DeviceInfo, MacOfTheFirstPhysicalInterfaceWithAnAcceptableAddress) {
  TempDir dir;
  const fs::path net = dir / "net";
  auto add = [&](const std::string& name, const std::string& address, bool physical) {
    WriteFile(net / name / "address", address + "\n");
    if (physical) fs::create_directories(net / name / "device");
  };
  add("lo", "00:00:00:00:00:00", false);
  add("docker0", "02:42:ac:11:00:01", false);
  EXPECT_EQ(MacAddress(net.string()), "");
  add("eth0", "00:00:00:00:00:01", true);
  add("eth1", "ff:ff:ff:ff:ff:ff", true);
  EXPECT_EQ(MacAddress(net.string()), "");
  add("wlan0", "a4:5e:60:c2:1b:0f", true);
  add("enp3s0", "3c:7c:3f:10:20:30", true);
  // enp3s0 is chosen though wlan0 was written first, and the address comes back upper-case.
  EXPECT_EQ(MacAddress(net.string()), "3C:7C:3F:10:20:30");
  EXPECT_FALSE(AcceptableMac("3C:7C:3F:10:20"));
  EXPECT_FALSE(AcceptableMac("80:00:00:00:00:00:01"));
}

TEST(DeviceInfo, IdentifierResolutionAndHashedKey) {
  // SHA-1 of the MAC text as UTF-16LE, upper-case hexadecimal.
  std::string utf16;
  // Each character of the ASCII MAC becomes two bytes, itself and zero, which is its UTF-16LE
  // form.
  for (char c : std::string("3C:7C:3F:10:20:30")) utf16 += std::string({c, '\0'});
  EXPECT_EQ(MakeDeviceId("3C:7C:3F:10:20:30", 0), HexUpper(Sha1(utf16)));
  // Without a MAC, the id hashes the 4-byte number little-endian: 0x01020304 is hashed as bytes 04
  // 03 02 01.
  EXPECT_EQ(MakeDeviceId("", 0x01020304), HexUpper(Sha1(std::string("\x04\x03\x02\x01", 4))));
  EXPECT_EQ(MakeDeviceId("", 7).size(), 40u);
  CDeviceInfo device;
  EXPECT_EQ(device.Resolution(), "0x0");
  device.SetResolution(1920, 1080);
  EXPECT_EQ(device.Resolution(), "1920x1080");
  device.SetApp("abc", "1", "c");
  EXPECT_EQ(device.m_strHashedKey, "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// The state folder and the log file path are built from the base and the key; the log file name
// includes the key.
TEST(Folders, KeysNeverLeaveTheAnalyticsFolders) {
  const auto folders = FoldersFor("/data", "QK-1");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->state, "/data/CorvaneWinDA/QK-1/");
  EXPECT_EQ(folders->log, "/data/CorvaneWinDALog/QK-1/winda_QK-1.log");
  const std::string longKey(150, 'k');
  EXPECT_EQ(FoldersFor("/data", longKey)->state,
            "/data/CorvaneWinDA/" + longKey.substr(0, 100) + "/");
  // The slash lies past position 100 yet the key is refused, so the whole key is checked before
  // any cut.
  for (const std::string& key : std::vector<std::string>{
           "../x", "a/b", "..", ".", "", std::string(120, 'k') + "/x", std::string("a\0b", 3)}) {
    EXPECT_EQ(FoldersFor("/data", key), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace vellarena
