// The demo catalogue: everything an installation of the "dz" channel reads from the
// publisher's servers, made locally so that a full installation runs without internet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellarena::mirror {

inline constexpr char kDemoPlatformVersion[] = "2.0.51.23078";
inline constexpr char kDemoSetupPath[] = "/4/pf/files/vellarena-2.0.51.23078.exe";
inline constexpr int kDemoMapId = 1001;
inline constexpr char kDemoMapName[] = "Demo Map";

struct DemoOptions {
  // Base URL written into the metadata; empty writes the "{BASE}" placeholder, which the
  // server replaces by its own address.
  std::string baseUrl;
  // The setup stand-in program published as the platform's setup program.
  std::filesystem::path standin;
  // Incompressible bytes added to each game package (to make resumable downloads).
  std::uint64_t gamePadding = 0;
  // Broken catalogues for tests: a wrong MD5 for the setup program; an installer
  // manifest that is not JSON.
  bool corruptMd5 = false;
  bool badManifest = false;
  // When not 0: the size the installer manifest declares for the setup program instead of
  // its real one (a catalogue that needs more space than a disk has).
  std::uint64_t declaredSize = 0;
  // A hostile game package published as big version 2.0 instead of the demo one:
  // "link-chain" (symbolic links, each harmless on its own, whose chain makes the top
  // folder "torvex" a link to a folder far above the extraction folder).
  std::string hostilePackage;
};

// Writes the catalogue into `dir` (created when missing; other files are left alone) and
// returns the URL paths written. Throws std::runtime_error on failure.
std::vector<std::string> WriteDemoCatalogue(const std::filesystem::path& dir,
                                            const DemoOptions& options);

}  // namespace vellarena::mirror
