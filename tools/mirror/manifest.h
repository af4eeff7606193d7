// Installer manifests and patch lists for files a publisher is about to put online: the
// MD5 and size of each file are computed here, so a published manifest always matches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellarena::mirror {

struct FileDigest {
  std::string md5;  // 32 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// Reads the whole file once. Throws std::runtime_error when it cannot be read.
FileDigest DigestFile(const std::filesystem::path& file);

// The dotted version in a setup program's file name ("vellarena-2.0.51.23078.exe" gives
// "2.0.51.23078"); empty when the name holds none.
std::string VersionFromFileName(const std::string& fileName);

// {"md5","platform","size","version"} for the setup program `file` published at `url`.
nlohmann::json PlatformManifest(const std::filesystem::path& file, const std::string& url,
                                const std::string& version);

struct PackageSpec {
  std::string bigVersion;
  std::filesystem::path file;
  std::string url;
};

// A patch list in its collection form: one record per package, keyed by big version.
// Throws std::runtime_error for an empty list, an empty or repeated big version, or an
// unreadable file.
nlohmann::json PatchList(const std::vector<PackageSpec>& packages);

}  // namespace vellarena::mirror
