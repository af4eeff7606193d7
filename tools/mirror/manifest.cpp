/*
 * Computes each file's MD5 and size in DigestFile and wraps them in JSON: PlatformManifest for one
 * setup program, PatchList for several packages keyed by big version, so every published digest is
 * read from the file itself.
 */
#include "mirror/manifest.h"

#include <regex>
#include <stdexcept>

#include "server/md5.h"

namespace vellarena::mirror {

FileDigest DigestFile(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  std::string md5 = FileMd5(file.string());
  // Both the size and the MD5 are attempted before checking; an error code from file_size or an
  // empty digest both mean the file could not be read.
  if (ec || md5.empty()) throw std::runtime_error("cannot read " + file.string());
  return {std::move(md5), size};
}

std::string VersionFromFileName(const std::string& fileName) {
  // At least one dot is required and the first match wins: "setup-12.exe" gives nothing,
  // "v2.0-build3.1.exe" gives "2.0".
  static const std::regex kVersion(R"(\d+(\.\d+)+)");
  std::smatch match;
  return std::regex_search(fileName, match, kVersion) ? match.str() : std::string();
}

nlohmann::json PlatformManifest(const std::filesystem::path& file, const std::string& url,
                                const std::string& version) {
  const FileDigest digest = DigestFile(file);
  return {{"md5", digest.md5}, {"platform", url}, {"size", digest.size}, {"version", version}};
}

nlohmann::json PatchList(const std::vector<PackageSpec>& packages) {
  if (packages.empty()) throw std::runtime_error("a patch list needs at least one package");
  // Starts as an empty object so the key checks below work; nlohmann's default object keeps its
  // keys sorted, not in argument order.
  nlohmann::json list = nlohmann::json::object();
  for (const auto& package : packages) {
    if (package.bigVersion.empty()) throw std::runtime_error("a package without a big version");
    // A repeated big version would replace the earlier record under the same key, so it is
    // rejected instead.
    if (list.contains(package.bigVersion)) {
      throw std::runtime_error("big version " + package.bigVersion + " given twice");
    }
    const FileDigest digest = DigestFile(package.file);
    list[package.bigVersion] = {{"big_version", package.bigVersion},
                                {"game_url", package.url},
                                {"md5", digest.md5},
                                {"size", digest.size}};
  }
  return list;
}

}  // namespace vellarena::mirror
