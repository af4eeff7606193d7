// vellarena-mirror: the publisher's local mirror. Writes manifests, builds the demo
// catalogue and serves a catalogue on the loopback interface.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "mirror/demo.h"
#include "mirror/manifest.h"
#include "mirror/receiver.h"
#include "mirror/serve.h"
#include "mirror/stop_signal.h"

namespace {

using namespace vellarena::mirror;

// Exit status for any failure that is not a usage error; main returns it for other exceptions and
// Analytics returns it when a line is not a record.
constexpr int kFailed = 1;
// Exit status after a bad command line, from a UsageError or a cxxopts parsing exception; the
// usage text follows the message on stderr.
constexpr int kUsage = 2;

// Printed to stdout for -h or --help and appended to stderr after every usage error.
constexpr char kUsageText[] =
    "Usage:\n"
    "  vellarena-mirror manifest platform FILE --url URL [--version V]\n"
    "      prints the installer manifest for the setup program FILE published at URL\n"
    "      (version: --version, else the dotted number in FILE's name)\n"
    "  vellarena-mirror manifest patchlist --version V FILE --url URL [--version V FILE --url URL "
    "...]\n"
    "      prints the patch list of the game packages, one record per big version V\n"
    "  vellarena-mirror demo DIR [--base URL] [--standin PATH] [--game-padding BYTES]\n"
    "                            [--corrupt-md5] [--bad-manifest] [--declared-size BYTES]\n"
    "                            [--hostile-package KIND]\n"
    "      writes the demo catalogue into DIR; without --base its URLs carry {BASE}, which\n"
    "      'serve' replaces by its own base URL; --hostile-package link-chain publishes a\n"
    "      game package 2.0 of chained symbolic links (for tests of the installer)\n"
    "  vellarena-mirror serve DIR [--port N] [--tls] [--ca-out FILE] [--log FILE] [--rate BYTES]\n"
    "                            [--analytics FILE] [--receiver-down]\n"
    "                            [--hostile-downloads KIND [--redirect-port N]]\n"
    "      serves DIR on 127.0.0.1 (port 0: any free port) until SIGINT or SIGTERM; prints\n"
    "      the base URL as its first line; logs \"METHOD TARGET STATUS RANGE\" per request\n"
    "      to FILE (appended) or stderr; --rate limits each file transfer to BYTES per second;\n"
    "      POST /receiver appends the decrypted analytics records to --analytics FILE\n"
    "      (default DIR/analytics.jsonl), or answers 500 with --receiver-down;\n"
    "      --hostile-downloads answers every .exe and .zip with a 302 to plain HTTP or FTP\n"
    "      on 127.0.0.1:N (redirect-http, redirect-ftp), a Metalink or a torrent file\n"
    "  vellarena-mirror analytics FILE\n"
    "      prints the uploads, sessions and events of an analytics file\n"
    "Exit status: 0 done, 1 failed, 2 usage.\n";

// Thrown for command lines that are wrong rather than for work that fails; main catches it before
// std::exception so the exit status is 2 and the usage text is shown.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one subcommand's options; argv[0] is the subcommand's name.
cxxopts::ParseResult Parse(cxxopts::Options& options, int argc, char** argv,
                           const std::vector<std::string>& positional) {
  // Positional names bind bare arguments to options in order, so for {"file"} the first bare
  // argument becomes the value of "file"; argv[0] is skipped as the program name.
  options.parse_positional(positional);
  auto result = options.parse(argc, argv);
  // Bare arguments beyond the positional list end up unmatched; an extra one is a usage error
  // instead of being ignored.
  if (!result.unmatched().empty()) throw UsageError("unexpected argument " + result.unmatched()[0]);
  for (const auto& name : positional) {
    // A positional that never appeared is reported by its upper-cased name, so "dir" gives "DIR
    // missing", matching the usage text.
    if (!result.count(name)) {
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      throw UsageError(upper + " missing");
    }
  }
  return result;
}

int ManifestPlatform(int argc, char** argv) {
  cxxopts::Options options("manifest platform");
  options.add_options()("file", "", cxxopts::value<std::string>())(
      "url", "", cxxopts::value<std::string>())("version", "", cxxopts::value<std::string>());
  const auto result = Parse(options, argc, argv, {"file"});
  // --url is declared as an ordinary option, so its presence is checked by hand; FILE is already
  // checked by Parse.
  if (!result.count("url")) throw UsageError("--url missing");
  const std::string file = result["file"].as<std::string>();
  // --version wins over the name; "vellarena-2.0.51.exe" without --version gives "2.0.51", and a
  // name without a dotted number is a usage error.
  std::string version =
      result.count("version") ? result["version"].as<std::string>() : VersionFromFileName(file);
  if (version.empty()) throw UsageError("no version in the file name; pass --version");
  std::cout << PlatformManifest(file, result["url"].as<std::string>(), version).dump() << "\n";
  return 0;
}

// Groups start with --version; each names one FILE and one --url.
int ManifestPatchList(int argc, char** argv) {
  // Parsed by hand because each --version opens a group that owns the FILE and --url after it,
  // which cxxopts cannot pair. Example: "--version 2.0 a.zip --url U --version 3.0 b.zip --url V"
  // gives two specs.
  std::vector<PackageSpec> packages;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Both options need a value, so either one as the last argument is a usage error before
    // argv[++i] could run past the end.
    if (arg == "--version" || arg == "--url") {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      if (arg == "--version") {
        packages.push_back({argv[++i], {}, {}});
      } else if (packages.empty() || !packages.back().url.empty()) {
        throw UsageError("--url before its --version");
      } else {
        packages.back().url = argv[++i];
      }
    } else if (arg.starts_with("-") || packages.empty() || !packages.back().file.empty()) {
      throw UsageError("unexpected argument " + arg);
    } else {
      packages.back().file = arg;
    }
  }
  if (packages.empty()) throw UsageError("no package given");
  // FILE and --url may come in either order within a group, so completeness is checked only after
  // all arguments are read; a repeated big version is left to PatchList, which fails with status
  // 1.
  for (const auto& p : packages) {
    if (p.file.empty() || p.url.empty()) {
      throw UsageError("version " + p.bigVersion + " needs a FILE and a --url");
    }
  }
  std::cout << PatchList(packages).dump() << "\n";
  return 0;
}

int Demo(int argc, char** argv) {
  cxxopts::Options options("demo");
  options.add_options()("dir", "", cxxopts::value<std::string>())(
      "base", "", cxxopts::value<std::string>())("standin", "", cxxopts::value<std::string>())(
      "game-padding", "", cxxopts::value<std::uint64_t>())("corrupt-md5", "")("bad-manifest", "")(
      "declared-size", "", cxxopts::value<std::uint64_t>())("hostile-package", "",
                                                            cxxopts::value<std::string>());
  const auto result = Parse(options, argc, argv, {"dir"});
  DemoOptions demo;
  if (result.count("base")) demo.baseUrl = result["base"].as<std::string>();
  if (result.count("standin")) {
    demo.standin = result["standin"].as<std::string>();
  } else {
#ifdef VELLARENA_STANDIN_PATH
    demo.standin = VELLARENA_STANDIN_PATH;
#endif
  }
  if (result.count("game-padding")) demo.gamePadding = result["game-padding"].as<std::uint64_t>();
  // Flags carry no value, so their presence is read from the count.
  demo.corruptMd5 = result.count("corrupt-md5") > 0;
  demo.badManifest = result.count("bad-manifest") > 0;
  if (result.count("declared-size")) {
    demo.declaredSize = result["declared-size"].as<std::uint64_t>();
  }
  if (result.count("hostile-package")) {
    demo.hostilePackage = result["hostile-package"].as<std::string>();
  }
  const std::string dir = result["dir"].as<std::string>();
  // Each returned path is printed right after dir, with no separator added.
  for (const auto& path : WriteDemoCatalogue(dir, demo)) std::cout << dir << path << "\n";
  return 0;
}

int Serve(int argc, char** argv) {
  cxxopts::Options options("serve");
  options.add_options()("dir", "", cxxopts::value<std::string>())(
      "port", "", cxxopts::value<int>()->default_value("0"))("tls", "")(
      "ca-out", "", cxxopts::value<std::string>())("log", "", cxxopts::value<std::string>())(
      "rate", "", cxxopts::value<std::uint64_t>())("analytics", "", cxxopts::value<std::string>())(
      "receiver-down", "")("hostile-downloads", "", cxxopts::value<std::string>())(
      "redirect-port", "", cxxopts::value<int>()->default_value("0"));
  const auto result = Parse(options, argc, argv, {"dir"});
  ServeOptions serve;
  serve.dir = result["dir"].as<std::string>();
  serve.port = result["port"].as<int>();
  // Port 0 is allowed and means any free port; negatives and values above 65535 are rejected
  // before binding.
  if (serve.port < 0 || serve.port > 65535) throw UsageError("--port out of range");
  serve.tls = result.count("tls") > 0;
  if (result.count("ca-out")) {
    // The CA only exists for a TLS server, so asking to write it without --tls is a usage error.
    if (!serve.tls) throw UsageError("--ca-out needs --tls");
    serve.caOut = result["ca-out"].as<std::string>();
  }
  if (result.count("log")) serve.log = result["log"].as<std::string>();
  if (result.count("rate")) serve.bytesPerSecond = result["rate"].as<std::uint64_t>();
  if (result.count("analytics")) serve.analyticsFile = result["analytics"].as<std::string>();
  serve.receiverDown = result.count("receiver-down") > 0;
  if (result.count("hostile-downloads")) {
    serve.hostileDownloads = result["hostile-downloads"].as<std::string>();
    const std::string& kind = serve.hostileDownloads;
    // Only these four values pass; the server answers any value that is not a redirect or metalink
    // with a torrent, so an unchecked typo would silently serve torrents.
    if (kind != "redirect-http" && kind != "redirect-ftp" && kind != "metalink" &&
        kind != "torrent") {
      throw UsageError(
          "--hostile-downloads must be redirect-http, redirect-ftp, metalink or "
          "torrent");
    }
  }
  serve.redirectPort = result["redirect-port"].as<int>();

  StopSignals signals;  // before the server starts its threads
  MirrorServer server(serve);
  // std::endl flushes, so a parent reading stdout gets the base URL as the first line before the
  // tool blocks.
  std::cout << server.baseUrl() << std::endl;
  // Blocks until SIGINT or SIGTERM while the server keeps answering on its own thread.
  signals.Wait();
  server.Stop();
  return 0;
}

int Analytics(int argc, char** argv) {
  cxxopts::Options options("analytics");
  options.add_options()("file", "", cxxopts::value<std::string>());
  const auto result = Parse(options, argc, argv, {"file"});
  // Binary mode keeps line endings as stored so each getline sees one record.
  std::ifstream in(result["file"].as<std::string>(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + result["file"].as<std::string>());
  // The report is printed even when it returns false; false only turns into exit status 1.
  return PrintAnalytics(in, std::cout) ? 0 : kFailed;
}

int Run(int argc, char** argv) {
  // A missing command becomes the empty string so it reaches the "no command given" error below.
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "-h" || command == "--help") {
    std::cout << kUsageText;
    return 0;
  }
  // The shifted argv puts the manifest kind at argv[0]; "manifest" with no kind or an unknown one
  // falls through to "unknown command manifest".
  if (command == "manifest" && argc > 2) {
    const std::string kind = argv[2];
    if (kind == "platform") return ManifestPlatform(argc - 2, argv + 2);
    if (kind == "patchlist") return ManifestPatchList(argc - 2, argv + 2);
  }
  // Each subcommand gets argv starting at its own name, which its parser skips.
  if (command == "demo") return Demo(argc - 1, argv + 1);
  if (command == "serve") return Serve(argc - 1, argv + 1);
  if (command == "analytics") return Analytics(argc - 1, argv + 1);
  throw UsageError(command.empty() ? "no command given" : "unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "vellarena-mirror: " << e.what() << "\n" << kUsageText;
    return kUsage;
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << "vellarena-mirror: " << e.what() << "\n" << kUsageText;
    return kUsage;
  } catch (const std::exception& e) {
    std::cerr << "vellarena-mirror: " << e.what() << "\n";
    return kFailed;
  }
}
