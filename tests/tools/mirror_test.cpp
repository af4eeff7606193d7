/*
 * Tests the mirror tool's pieces. These are manifest and patch-list JSON built from file digests,
 * versions read from installer names, HTTP Range resolution, the demo catalogue written to disk,
 * and MirrorServer serving that catalogue over HTTP and HTTPS. Helpers read zip entries, PNG sizes
 * and JSON files back, so catalogue checks look at content, not only at existence. MirrorServe
 * writes one catalogue per suite into a shared temp folder. Each test starts its own server on it,
 * with the parameter choosing plain HTTP or TLS. JSON in the catalogue holds a {BASE} placeholder
 * that the writer or the server replaces with a real base URL.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "mirror/catalogue.h"
#include "mirror/demo.h"
#include "mirror/manifest.h"
#include "mirror/serve.h"
#include "support/temp_dir.h"

namespace vellarena::mirror {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The manifest holds the file's MD5 in hex and byte size beside the URL and version. It is dumped
// compactly with keys in sorted order. The empty file and the large one cover the edges of the
// digest loop, and a missing file throws.
TEST(MirrorManifest, PlatformManifestIsCompactWithDigestAndSize) {
  TempDir dir;
  const struct {
    std::string content;
    std::string expected;
  } cases[] = {
      {"abc",
       R"({"md5":"900150983cd24fb0d6963f7d28e17f72","platform":"https://cdn/x.exe","size":3,"version":"2.0.1"})"},
      {"",
       R"({"md5":"d41d8cd98f00b204e9800998ecf8427e","platform":"https://cdn/x.exe","size":0,"version":"2.0.1"})"},
      // Several read blocks: 200000 bytes of "a".
      {std::string(200000, 'a'),
       R"({"md5":"561b1994f6baacd6e5eaf4baaa12849f","platform":"https://cdn/x.exe","size":200000,"version":"2.0.1"})"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "x.exe", c.content);
    EXPECT_EQ(PlatformManifest(dir / "x.exe", "https://cdn/x.exe", "2.0.1").dump(), c.expected);
  }
  EXPECT_THROW(PlatformManifest(dir / "missing.exe", "u", "1"), std::runtime_error);
}

// Records are keyed by big version, and each repeats it with URL, MD5 and size. Keys come out
// sorted whatever the input order. An empty list, a repeated version, an empty version or a
// missing file throws.
TEST(MirrorManifest, PatchListKeysRecordsByBigVersion) {
  TempDir dir;
  WriteFile(dir / "b.zip", "abc");
  WriteFile(dir / "a.zip", "");
  EXPECT_EQ(PatchList({{"2.0", dir / "b.zip", "https://gp/b.zip"},
                       {"1.0", dir / "a.zip", "https://gp/a.zip"}})
                .dump(),
            R"({"1.0":{"big_version":"1.0","game_url":"https://gp/a.zip",)"
            R"("md5":"d41d8cd98f00b204e9800998ecf8427e","size":0},)"
            R"("2.0":{"big_version":"2.0","game_url":"https://gp/b.zip",)"
            R"("md5":"900150983cd24fb0d6963f7d28e17f72","size":3}})");
  EXPECT_THROW(PatchList({}), std::runtime_error);
  EXPECT_THROW(PatchList({{"1.0", dir / "a.zip", "u"}, {"1.0", dir / "b.zip", "v"}}),
               std::runtime_error);
  EXPECT_THROW(PatchList({{"", dir / "a.zip", "u"}}), std::runtime_error);
  EXPECT_THROW(PatchList({{"1.0", dir / "none.zip", "u"}}), std::runtime_error);
}

// The version is the dotted number after "-" or "_" before ".exe". A lone number as in
// "setup-7.exe", or none at all, gives an empty string.
TEST(MirrorManifest, VersionFromFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"vellarena-2.0.51.23078.exe", "2.0.51.23078"},
      {"setup_1.2.exe", "1.2"},
      {"setup.exe", ""},
      {"setup-7.exe", ""},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(VersionFromFileName(name), version) << name;
}

// Only one well-formed range yields kPart. An end past the size is bounded, so 95-500 of 100 gives
// offset 95, length 5. A suffix larger than the size covers the whole file. A start at or past the
// size, a zero suffix, any range on an empty file, or a start too large for 64 bits is
// unsatisfiable. Several ranges, a reversed range, a non-number or another unit fall back to
// kWhole, like no header.
TEST(MirrorRange, ResolvesSingleRangesAgainstTheSize) {
  const struct {
    std::string header;
    std::uint64_t size;
    RangeAnswer answer;
    std::uint64_t offset, length;
  } cases[] = {
      {"", 100, RangeAnswer::kWhole, 0, 100},
      {"bytes=0-9", 100, RangeAnswer::kPart, 0, 10},
      {"bytes=90-", 100, RangeAnswer::kPart, 90, 10},
      {"bytes=95-500", 100, RangeAnswer::kPart, 95, 5},  // end bounded by the size
      {"bytes=99-99", 100, RangeAnswer::kPart, 99, 1},
      {"bytes=-10", 100, RangeAnswer::kPart, 90, 10},
      {"bytes=-500", 100, RangeAnswer::kPart, 0, 100},
      {"bytes=100-", 100, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=200-300", 100, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=10-99999999999999999999999", 100, RangeAnswer::kPart, 10, 90},
      {"bytes=5000000000-5000000009", 8000000000, RangeAnswer::kPart, 5000000000, 10},
      {"bytes=0-4,10-14", 100, RangeAnswer::kWhole, 0, 100},  // several: the whole
      {"bytes=9-5", 100, RangeAnswer::kWhole, 0, 100},        // invalid: ignored
      {"bytes=x-5", 100, RangeAnswer::kWhole, 0, 100},
      {"items=0-5", 100, RangeAnswer::kWhole, 0, 100},
  };
  for (const auto& c : cases) {
    ByteRange range;
    EXPECT_EQ(ResolveRange(c.header, c.size, range), c.answer) << c.header;
    // The range is not compared for unsatisfiable answers.
    if (c.answer != RangeAnswer::kUnsatisfiable) {
      EXPECT_EQ(range.offset, c.offset) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

// Entry name -> (mode, content) of a zip file.
std::map<std::string, std::pair<int, std::string>> ReadZip(const fs::path& path) {
  // The unique_ptr frees the reader on every path out, the throw below included.
  std::unique_ptr<archive, decltype(&archive_read_free)> zip(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(zip.get());
  if (archive_read_open_filename(zip.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw std::runtime_error("cannot open " + path.string());
  }
  std::map<std::string, std::pair<int, std::string>> entries;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(zip.get(), &entry) == ARCHIVE_OK) {
    // The entry's declared size sizes the buffer, which one archive_read_data call fills. Empty
    // entries skip the read, and a repeated name keeps the later entry.
    std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    if (!content.empty()) archive_read_data(zip.get(), content.data(), content.size());
    entries[archive_entry_pathname(entry)] = {archive_entry_perm(entry), content};
  }
  return entries;
}

std::pair<unsigned, unsigned> PngSize(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Only the header is read. The width and height fields are used after png_image_free, which
  // releases the image's internal data, and a file that fails to open gives 0 by 0.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {0, 0};
  png_image_free(&image);
  return {image.width, image.height};
}

json ReadJson(const fs::path& path) { return json::parse(ReadFile(path)); }

// The stand-in is any program file here; the catalogue only copies it.
DemoOptions TestDemo(const TempDir& dir) {
  // Each call rewrites the same file and returns options with only standin set, so tests call it
  // again to reset options.
  WriteFile(dir / "standin", "#!/bin/sh\nexit 0\n");
  return {.standin = dir / "standin"};
}

TEST(MirrorDemo, WritesTheWholeCatalogue) {
  TempDir dir;
  DemoOptions options = TestDemo(dir);
  options.gamePadding = 100000;
  const fs::path root = dir / "catalogue";
  const auto written = WriteDemoCatalogue(root, options);
  // Written paths begin with "/", hence substr(1) to place them under the root.
  for (const auto& path : written) EXPECT_TRUE(fs::is_regular_file(root / path.substr(1))) << path;

  const json manifest = ReadJson(root / fs::path(kInstallerManifestPath).relative_path());
  const fs::path setup = root / fs::path(kDemoSetupPath).relative_path();
  EXPECT_EQ(ReadFile(setup), ReadFile(dir / "standin"));
  EXPECT_EQ(manifest["md5"], DigestFile(setup).md5);
  EXPECT_EQ(manifest["size"], DigestFile(setup).size);
  // Without a baseUrl the manifest keeps the {BASE} placeholder before the setup path.
  EXPECT_EQ(manifest["platform"], std::string("{BASE}") + kDemoSetupPath);
  EXPECT_EQ(manifest["version"], kDemoPlatformVersion);

  const json patchList = ReadJson(root / fs::path(kPatchListPath).relative_path());
  ASSERT_EQ(patchList.size(), 2u);
  for (const std::string version : {"1.0", "2.0"}) {
    const json& record = patchList.at(version);
    EXPECT_EQ(record["big_version"], version);
    const std::string url = record["game_url"];
    // The seven characters of "{BASE}/" are stripped to reach the zip on disk. The same cut is
    // used for the logo and image URLs below.
    ASSERT_TRUE(url.starts_with("{BASE}/")) << url;
    const fs::path zip = root / url.substr(7);
    EXPECT_EQ(record["md5"], DigestFile(zip).md5);
    EXPECT_EQ(record["size"], DigestFile(zip).size);
    const auto entries = ReadZip(zip);
    ASSERT_TRUE(entries.count("torvex/Editor.exe")) << version;
    EXPECT_EQ(entries.at("torvex/Editor.exe").first, 0755);
    EXPECT_TRUE(entries.at("torvex/Editor.exe").second.starts_with("#!/bin/sh\n"));
    // The padding entry's size equals gamePadding, here 100000 bytes.
    EXPECT_EQ(entries.at("torvex/data/assets.pak").second.size(), 100000u);
    for (const auto& [name, entry] : entries) EXPECT_TRUE(name.starts_with("torvex/")) << name;
  }

  const json background = ReadJson(root / kBackgroundFile);
  EXPECT_EQ(background["0"]["status"], 200);
  // The "0" record answers for no map, with an empty map name.
  EXPECT_EQ(background["0"]["data"]["mapName"], "");
  const json& map = background[std::to_string(kDemoMapId)];
  EXPECT_EQ(map["status"], 200);
  EXPECT_EQ(map["data"]["mapId"], kDemoMapId);
  EXPECT_EQ(map["data"]["mapName"], kDemoMapName);
  EXPECT_EQ(map["data"]["q7Map"], true);  // the window shows backgrounds of editor maps
  const std::string icon = map["data"]["logo"];
  const std::string image = map["data"]["imageUrl"];
  EXPECT_EQ(PngSize(root / icon.substr(7)), std::make_pair(64u, 64u));
  EXPECT_EQ(PngSize(root / image.substr(7)), std::make_pair(320u, 180u));
  EXPECT_EQ(ReadJson(root / kMapSearchFile)[kDemoMapName]["data"]["gamePlayId"],
            std::to_string(kDemoMapId));
}

// With corruptMd5 the manifest digest differs from the file's. A trailing "/" on baseUrl is
// dropped when it is joined to a path. The directory file lists host:port under mainland, and no
// JSON file keeps the placeholder.
TEST(MirrorDemo, BrokenAndFixedCatalogues) {
  TempDir dir;
  DemoOptions options = TestDemo(dir);
  options.baseUrl = "https://mirror.test:8443/";
  options.corruptMd5 = true;
  WriteDemoCatalogue(dir / "a", options);
  const json manifest = ReadJson(dir / "a" / fs::path(kInstallerManifestPath).relative_path());
  EXPECT_NE(manifest["md5"], DigestFile(dir / "standin").md5);
  EXPECT_EQ(manifest["platform"], std::string("https://mirror.test:8443") + kDemoSetupPath);
  EXPECT_EQ(ReadJson(dir / "a" / kDirectoryFile)["mainland"][0], "mirror.test:8443");
  for (const auto& entry : fs::recursive_directory_iterator(dir / "a")) {
    if (entry.path().extension() == ".json") {
      EXPECT_EQ(ReadFile(entry.path()).find("{BASE}"), std::string::npos) << entry.path();
    }
  }

  options = TestDemo(dir);
  // badManifest writes a manifest that is not valid JSON.
  options.badManifest = true;
  WriteDemoCatalogue(dir / "b", options);
  EXPECT_FALSE(
      json::accept(ReadFile(dir / "b" / fs::path(kInstallerManifestPath).relative_path())));

  options = TestDemo(dir);
  // declaredSize, here 2^50, overrides only the size field; the digest still matches the file.
  options.declaredSize = uint64_t{1} << 50;
  WriteDemoCatalogue(dir / "d", options);
  const json declared = ReadJson(dir / "d" / fs::path(kInstallerManifestPath).relative_path());
  EXPECT_EQ(declared["size"], uint64_t{1} << 50);
  EXPECT_EQ(declared["md5"], DigestFile(dir / "standin").md5);

  // These options still carry declaredSize; only the missing standin file makes the write throw.
  options.standin = dir / "missing";
  EXPECT_THROW(WriteDemoCatalogue(dir / "c", options), std::runtime_error);
}

class MirrorServe : public ::testing::TestWithParam<bool> {
 protected:
  // Runs once for the suite's tests. Beside the catalogue it writes secret.txt and a link inside
  // the catalogue pointing at it, so serving through links can be checked.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    DemoOptions options = TestDemo(*dir_);
    options.gamePadding = 300000;  // several read chunks
    WriteDemoCatalogue(*dir_ / "catalogue", options);
    WriteFile(*dir_ / "secret.txt", "outside");
    fs::create_symlink(*dir_ / "secret.txt", *dir_ / "catalogue" / "link.txt");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Each test gets a fresh server. With TLS the server writes its CA to ca.pem, and the client,
  // created after it, trusts that file with verification on.
  void SetUp() override {
    server_.emplace(ServeOptions{.dir = *dir_ / "catalogue",
                                 .tls = GetParam(),
                                 .caOut = GetParam() ? *dir_ / "ca.pem" : fs::path(),
                                 .log = *dir_ / "requests.log"});
    client_ = std::make_unique<httplib::Client>(server_->baseUrl());
    if (GetParam()) {
      client_->set_ca_cert_path((*dir_ / "ca.pem").c_str());
      client_->enable_server_certificate_verification(true);
    }
  }

  // The Range header is sent only when one is given.
  httplib::Result Get(const std::string& path, const std::string& range = "") {
    return range.empty() ? client_->Get(path) : client_->Get(path, {{"Range", range}});
  }
  // Reads the file on disk behind a URL path by dropping its leading "/".
  static std::string Catalogue(const std::string& urlPath) {
    return ReadFile(*dir_ / "catalogue" / urlPath.substr(1));
  }

  static std::unique_ptr<TempDir> dir_;
  // Optional, so a test can reset it and start a server with other options.
  std::optional<MirrorServer> server_;
  std::unique_ptr<httplib::Client> client_;
};
std::unique_ptr<TempDir> MirrorServe::dir_;

TEST_P(MirrorServe, ServesFilesWithHeadAndRanges) {
  const std::string zipPath = "/editor/game_package/game_produp5_release_2.0.0.1.zip";
  const std::string zip = Catalogue(zipPath);
  const std::string size = std::to_string(zip.size());

  // A plain GET gets the whole zip with status 200 and announces byte ranges.
  auto res = Get(zipPath);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, zip);
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");

  // HEAD reports the full length but sends no body.
  res = client_->Head(zipPath.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), size);
  EXPECT_TRUE(res->body.empty());

  const struct {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=100000-250000", 206, "bytes 100000-250000/" + size, zip.substr(100000, 150001)},
      {"bytes=-10", 206,
       "bytes " + std::to_string(zip.size() - 10) + "-" + std::to_string(zip.size() - 1) + "/" +
           size,
       zip.substr(zip.size() - 10)},
      {"bytes=" + std::to_string(zip.size() - 5) + "-99999999", 206,
       "bytes " + std::to_string(zip.size() - 5) + "-" + std::to_string(zip.size() - 1) + "/" +
           size,
       zip.substr(zip.size() - 5)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
  };
  for (const auto& c : cases) {
    res = Get(zipPath, c.range);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.range;
    // The bodies are compared with == so a failure does not print them in full.
    EXPECT_TRUE(res->body == c.body) << c.range;
  }

  // Outside the catalogue, directly or through a link: not served.
  for (const std::string path : {"/%2e%2e/secret.txt", "/link.txt", "/images", "/nothing"}) {
    res = Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }

  // The log is read after Stop. Each line holds method, path, status and the Range header, or "-"
  // when there is none.
  server_->Stop();
  const std::string log = ReadFile(*dir_ / "requests.log");
  EXPECT_NE(log.find("GET " + zipPath + " 206 bytes=100000-250000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("HEAD " + zipPath + " 200 -\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET " + zipPath + " 416 bytes=" + size + "-\n"), std::string::npos) << log;
}

TEST_P(MirrorServe, ReplacesThePlaceholdersInMetadata) {
  const std::string base = server_->baseUrl();
  EXPECT_TRUE(base.starts_with(GetParam() ? "https://127.0.0.1:" : "http://127.0.0.1:")) << base;
  // A CA in PEM form exists only when the server uses TLS.
  EXPECT_EQ(GetParam(), !server_->caPem().empty());

  auto res = Get(kInstallerManifestPath);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(res->body)["platform"], base + kDemoSetupPath);
  res = Get(kPatchListPath);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["2.0"]["game_url"],
            base + "/editor/game_package/game_produp5_release_2.0.0.1.zip");
  // Ranges apply to the answer as served.
  res = Get(kPatchListPath, "bytes=0-6");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  // The range is cut from the replaced text, whose first seven characters open the "1.0" record.
  EXPECT_EQ(res->body, R"({"1.0":)");
}

TEST_P(MirrorServe, AnswersTheServices) {
  const std::string base = server_->baseUrl();
  // The background service answers by mapId. The map's logo URL points back at this server and is
  // served as image/png.
  auto res = Get(std::string(kBackgroundPath) + "?mapId=" + std::to_string(kDemoMapId));
  ASSERT_TRUE(res);
  const json map = json::parse(res->body);
  EXPECT_EQ(map["status"], 200);
  EXPECT_EQ(map["data"]["mapName"], kDemoMapName);
  const std::string icon = map["data"]["logo"];
  ASSERT_TRUE(icon.starts_with(base + "/"));
  res = Get(icon.substr(base.size()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");

  // An unknown map gets 404 both as HTTP status and in the JSON status field.
  res = Get(std::string(kBackgroundPath) + "?mapId=77");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json::parse(res->body)["status"], 404);

  res = Get(std::string(kMapSearchPath) + "?fileName=Demo%20Map");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["data"]["gamePlayId"], std::to_string(kDemoMapId));

  res = Get("/v2/?domain=update.example");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"addrs":["127.0.0.1"],"domain":"update.example","ttl":600})");

  res = Get(kDirectoryPath);
  ASSERT_TRUE(res);
  // The directory answer is base64. EVP_DecodeBlock can leave padding bytes after the text, so the
  // result is cut after its first "}", which needs the JSON to hold no nested object.
  std::string decoded(res->body.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(res->body.data()),
                                static_cast<int>(res->body.size()));
  ASSERT_GT(n, 0);
  decoded.resize(decoded.find('}') + 1);
  EXPECT_EQ(json::parse(decoded)["mainland"][0], base.substr(base.find("://") + 3));

  // The receiver refuses what does not carry the application key (receiver_test.cpp).
  res = client_->Post(kReceiverPath, std::string("\x1f\x8b batch", 8), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_P(MirrorServe, RefusesABusyPortAndAMissingCatalogue) {
  const std::string base = server_->baseUrl();
  // The port is the text after the last ":" of the base URL; a second server on it must throw.
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  EXPECT_THROW(MirrorServer({.dir = *dir_ / "catalogue", .port = port}), std::runtime_error);
  // A catalogue folder that does not exist also throws.
  EXPECT_THROW(MirrorServer({.dir = *dir_ / "none"}), std::runtime_error);
}

TEST_P(MirrorServe, PacesTransfersAndStopsThemOnStop) {
  const std::string zipPath = "/editor/game_package/game_produp5_release_1.0.0.1.zip";
  // Replaces the SetUp server with one paced at 100000 bytes per second.
  server_.reset();
  server_.emplace(ServeOptions{.dir = *dir_ / "catalogue",
                               .tls = GetParam(),
                               .caOut = GetParam() ? *dir_ / "ca.pem" : fs::path(),
                               .log = *dir_ / "requests.log",
                               .bytesPerSecond = 100000});
  httplib::Client client(server_->baseUrl());
  if (GetParam()) client.set_ca_cert_path((*dir_ / "ca.pem").c_str());
  // A short paced range arrives whole.
  auto res = client.Get(zipPath, {{"Range", "bytes=1000-20999"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_TRUE(res->body == Catalogue(zipPath).substr(1000, 20000));

  // A transfer that would take seconds ends when the server stops.
  std::atomic<bool> receiving = false;
  // The first received chunk sets receiving, and returning true keeps the download going.
  std::thread download([&] {
    client.Get(zipPath, [&](const char*, std::size_t) {
      receiving = true;
      return true;
    });
  });
  while (!receiving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // join returns only once the transfer ends, so the test hangs unless Stop cuts it short.
  server_->Stop();
  download.join();
}

// Runs every MirrorServe test with false and true, named Http and Https.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, MirrorServe, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace vellarena::mirror
