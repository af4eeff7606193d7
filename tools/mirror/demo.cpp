/*
 * Builds the demo catalogue on disk. It copies the given setup program and writes its installer
 * manifest, two zip game packages with their patch list, two PNG images, the map answers and the
 * HTTP-DNS files. Zips are written with libarchive and images with libpng's simplified API. Each
 * text file passes through the `metadata` lambda, which puts the base URL and host in place of the
 * placeholders, and `file` records each URL path for the caller.
 */
#include "mirror/demo.h"

#include <archive.h>
#include <archive_entry.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "mirror/catalogue.h"
#include "mirror/manifest.h"

namespace vellarena::mirror {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ArchiveFree {
  // archive_write_free also closes an archive that is still open, so a throw partway through a
  // write still releases it.
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

void WriteBytes(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// One zip entry: a folder (content ignored), a file, a symbolic link to `linkTarget`, or
// `padding` bytes of noise.
struct ZipItem {
  std::string name;
  std::string content;
  int mode = 0644;
  bool folder = false;
  std::uint64_t padding = 0;
  std::string linkTarget;
};

void WriteZip(const fs::path& path, const std::vector<ZipItem>& items) {
  std::unique_ptr<archive, ArchiveFree> zip(archive_write_new());
  if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_open_filename(zip.get(), path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot create " + path.string());
  }
  auto fail = [&] {
    throw std::runtime_error(path.string() + ": " + archive_error_string(zip.get()));
  };
  for (const auto& item : items) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    // Each entry gets a fixed modification time instead of the current one, so rebuilding the same
    // items writes the same entry metadata.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    const bool link = !item.linkTarget.empty();
    // The size has to be declared in the header before any data is written. Folders and links
    // carry none; a file declares content plus padding, so 10 bytes of content with 100000 of
    // padding declare 100010.
    const std::uint64_t size = item.folder || link ? 0 : item.content.size() + item.padding;
    archive_entry_set_filetype(entry.get(), item.folder ? AE_IFDIR : link ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(entry.get(), item.folder ? 0755 : link ? 0777 : item.mode);
    if (link) archive_entry_set_symlink(entry.get(), item.linkTarget.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    // Noise does not compress: store it, deflate the rest.
    if (item.padding) {
      archive_write_zip_set_compression_store(zip.get());
    } else {
      archive_write_zip_set_compression_deflate(zip.get());
    }
    if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) fail();
    if (!item.content.empty() &&
        archive_write_data(zip.get(), item.content.data(), item.content.size()) < 0) {
      fail();
    }
    // The generator restarts from the same seed for each item, so every padded entry holds the
    // same byte sequence.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;  // xorshift64: fast, fixed noise
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t left = item.padding; left > 0;) {
      for (auto& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      // At most one 65536-byte block goes out per round: padding 100000 is written as 65536 and
      // then 34464 bytes.
      const std::size_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
      if (archive_write_data(zip.get(), block.data(), n) < 0) fail();
      left -= n;
    }
  }
  if (archive_write_close(zip.get()) != ARCHIVE_OK) fail();
}

// An RGBA image drawn by `pixel` (x, y) -> 0xRRGGBBAA.
template <typename Pixel>
void WritePng(const fs::path& path, unsigned width, unsigned height, Pixel pixel) {
  std::vector<unsigned char> pixels;
  pixels.reserve(std::size_t{width} * height * 4);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      // Each pixel is split most significant byte first, which puts R, G, B and A in memory in the
      // order PNG_FORMAT_RGBA expects.
      const std::uint32_t rgba = pixel(x, y);
      for (int shift = 24; shift >= 0; shift -= 8) pixels.push_back((rgba >> shift) & 0xff);
    }
  }
  fs::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot write " + path.string() + ": " + message);
  }
}

std::vector<ZipItem> GamePackage(const std::string& bigVersion, std::uint64_t padding) {
  std::vector<ZipItem> items = {
      {.name = "torvex/", .folder = true},
      {.name = "torvex/Editor.exe",
       .content = "#!/bin/sh\necho \"vellarena demo editor " + bigVersion + "\" \"$@\"\n",
       .mode = 0755},
      {.name = "torvex/version.txt", .content = bigVersion + ".0.1\n"},
      {.name = "torvex/data/", .folder = true},
      {.name = "torvex/data/readme.txt",
       .content = "Demo game package " + bigVersion + " published by vellarena-mirror.\n"},
      {.name = "torvex/data/levels.json",
       .content =
           json{{"levels", {"Meadow", "Harbour", "Summit"}}, {"version", bigVersion}}.dump() +
           "\n"},
  };
  if (padding) items.push_back({.name = "torvex/data/assets.pak", .padding = padding});
  return items;
}

// Links that each stay inside the extraction folder on their own ("l1" is "l0/..", the
// folder itself), but resolved through one another climb one folder per link.
std::vector<ZipItem> LinkChainPackage() {
  // Followed through the links, l0 is the extraction folder, l1 is one folder above it, l4 four
  // above and torvex five above.
  std::vector<ZipItem> items = {{.name = "l0", .linkTarget = "."}};
  for (int i = 1; i <= 4; ++i) {
    items.push_back(
        {.name = "l" + std::to_string(i), .linkTarget = "l" + std::to_string(i - 1) + "/.."});
  }
  items.push_back({.name = "torvex", .linkTarget = "l4/.."});
  return items;
}

}  // namespace

std::vector<std::string> WriteDemoCatalogue(const fs::path& dir, const DemoOptions& options) {
  // With no base URL the placeholders are replaced by themselves, so the text stays unchanged for
  // the server to fill in.
  std::string base = kBasePlaceholder;
  std::string host = kHostPlaceholder;
  if (!options.baseUrl.empty()) {
    base = options.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto scheme = base.find("://");
    host = base.substr(scheme == std::string::npos ? 0 : scheme + 3);
    host = host.substr(0, host.find('/'));
  }
  std::vector<std::string> written;
  auto file = [&](const std::string& urlPath) {
    written.push_back(urlPath);
    // The leading '/' is removed because appending an absolute path to `dir` would replace `dir`
    // entirely.
    return dir / urlPath.substr(1);
  };
  // Only texts written through this lambda are scanned for placeholders; zips and images go
  // straight through `file`.
  auto metadata = [&](const std::string& urlPath, std::string text) {
    ReplaceAll(text, kBasePlaceholder, base);
    ReplaceAll(text, kHostPlaceholder, host);
    WriteBytes(file(urlPath), text);
  };

  // The platform's setup program and its installer manifest.
  if (options.standin.empty() || !fs::is_regular_file(options.standin)) {
    // This check comes before anything is written, so a missing setup program leaves `dir`
    // untouched.
    throw std::runtime_error("setup stand-in not found: '" + options.standin.string() +
                             "' (build vellarena-setup-standin or pass --standin)");
  }
  const fs::path setup = file(kDemoSetupPath);
  fs::create_directories(setup.parent_path());
  fs::copy_file(options.standin, setup, fs::copy_options::overwrite_existing);
  fs::permissions(setup, fs::perms(0755));
  json manifest = PlatformManifest(setup, base + kDemoSetupPath, kDemoPlatformVersion);
  if (options.corruptMd5) {
    std::string md5 = manifest["md5"];
    // Flipping between '0' and '1' always changes the first character: '0' becomes '1' and
    // anything else becomes '0'.
    md5[0] = md5[0] == '0' ? '1' : '0';
    manifest["md5"] = md5;
  }
  if (options.declaredSize) manifest["size"] = options.declaredSize;
  metadata(kInstallerManifestPath, options.badManifest
                                       ? "<html><body>503 Service Unavailable</body></html>\n"
                                       : manifest.dump());

  // Game packages for big versions 1.0 and 2.0, and their patch list.
  std::vector<PackageSpec> packages;
  for (const std::string version : {"1.0", "2.0"}) {
    const std::string path = "/editor/game_package/game_produp5_release_" + version + ".0.1.zip";
    const fs::path zip = file(path);
    fs::create_directories(zip.parent_path());
    if (version == std::string("2.0") && options.hostilePackage == "link-chain") {
      WriteZip(zip, LinkChainPackage());
    } else if (version == std::string("2.0") && !options.hostilePackage.empty()) {
      throw std::runtime_error("unknown hostile package " + options.hostilePackage);
    } else {
      WriteZip(zip, GamePackage(version, options.gamePadding));
    }
    // Each spec pairs the version with the local zip and its download URL, which keeps the
    // placeholder when no base URL was given.
    packages.push_back({version, zip, base + path});
  }
  metadata(kPatchListPath, PatchList(packages).dump());

  // Images and the map answers. Map 0 (no map) yields no name, so the installer proceeds
  // as a plain platform installation; the demo map, an editor map, carries everything a
  // map shows (the window shows a background only for editor maps and independent games).
  // A landscape (evening sky, sun, two hills) that no window background looks like.
  WritePng(file("/images/background.png"), 320, 180, [](unsigned x, unsigned y) -> std::uint32_t {
    const auto rgb = [](unsigned r, unsigned g, unsigned b) {
      return r << 24 | g << 16 | b << 8 | 0xffu;
    };
    // The tests run front to back: the nearer hill, then the farther one, then the sun, so the
    // hills cover the sun where they overlap and every other pixel is sky.
    if (y > 140 + 10 * std::sin(x / 17.0 + 1)) return rgb(20, 60, 45);
    if (y > 118 + 15 * std::sin(x / 25.0)) return rgb(36, 96, 64);
    if (std::hypot(x - 240.0, y - 62.0) < 22) return rgb(255, 214, 120);
    // The sky shades with y: row 0 gives (40, 80, 170) and row 179 gives (238, 179, 121). Since y
    // stays below 180, the unsigned subtraction cannot wrap.
    return rgb(40 + y * 200 / 180, 80 + y * 100 / 180, 170 - y * 50 / 180);
  });
  const std::string iconPath = "/images/map-" + std::to_string(kDemoMapId) + ".png";
  WritePng(file(iconPath), 64, 64, [](unsigned x, unsigned y) -> std::uint32_t {
    // The distance from the grid's centre picks the colour: beyond 30 the pixel is transparent,
    // from 24 to 30 it is a blue ring, and inside it is a checkerboard of 8-pixel squares.
    const double d = std::hypot(x - 31.5, y - 31.5);
    if (d > 30) return 0;
    return d > 24 ? 0x1f3a93ffu : (x / 8 + y / 8) % 2 ? 0xf2b134ffu : 0xe8e8e8ffu;
  });
  const json mapData = {{"gameEngineVersion", "2.0"},
                        {"imageUrl", base + "/images/background.png"},
                        {"independent", false},
                        {"logo", base + iconPath},
                        {"mapId", kDemoMapId},
                        {"mapName", kDemoMapName},
                        {"q7Map", true}};
  const json noMap = {{"gameEngineVersion", "2.0"},
                      {"imageUrl", base + "/images/background.png"},
                      {"logo", ""},
                      {"mapId", 0},
                      {"mapName", ""}};
  // JSON object keys are strings, so the map ids become "0" and "1001", the same text a mapId
  // query carries.
  metadata(std::string("/") + kBackgroundFile,
           json{{"0", {{"data", noMap}, {"status", 200}}},
                {std::to_string(kDemoMapId), {{"data", mapData}, {"status", 200}}}}
               .dump());
  metadata(std::string("/") + kMapSearchFile,
           json{{kDemoMapName,
                 {{"code", 200},
                  {"data",
                   {{"downloadName", kDemoMapName},
                    {"gameIcon", base + iconPath},
                    {"gamePlayId", std::to_string(kDemoMapId)},
                    {"logo", base + "/images/background.png"}}}}}}
               .dump());

  // HTTP-DNS: every host resolves to the loopback address; the directory names the
  // mirror itself as the HTTP-DNS service.
  metadata(std::string("/") + kHttpDnsFile, json{{"addrs", {"127.0.0.1"}}, {"ttl", 600}}.dump());
  // The directory lists `host`, which is either the real host or the "{HOST}" placeholder that the
  // server fills in.
  metadata(std::string("/") + kDirectoryFile,
           json{{"mainland", {host}}, {"oversea", json::array()}}.dump());
  return written;
}

}  // namespace vellarena::mirror
