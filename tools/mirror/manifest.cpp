#include "mirror/manifest.h"

#include <array>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>

#include <openssl/evp.h>

namespace vellarena::mirror {

FileDigest DigestFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  FileDigest digest;
  std::array<char, 1 << 16> buffer;
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    digest.size += got;
  }
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &length);
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    digest.md5 += kHex[md[i] >> 4];
    digest.md5 += kHex[md[i] & 0xf];
  }
  return digest;
}

std::string VersionFromFileName(const std::string& fileName) {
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
  nlohmann::json list = nlohmann::json::object();
  for (const auto& package : packages) {
    if (package.bigVersion.empty()) throw std::runtime_error("a package without a big version");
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
