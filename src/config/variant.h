// The build variant: one channel name compiled into the program decides every
// variant-dependent rule. The rules are pure functions of a channel name so that one
// build can exercise all of them.
#pragma once

#include <string>
#include <string_view>

#include "build_config.h"

namespace vellarena {

inline constexpr char kBuildChannel[] = VELLARENA_CHANNEL;

constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The seven variants and the rules that depend on them. At most one flag is true; a
// channel outside the list sets none and takes the "all others" branch everywhere.
struct Variant {
  std::string channel;
  bool isDz = false;
  bool isEdu = false;
  bool isProd = false;
  bool isProdNa = false;
  bool isProdNaUat = false;
  bool isQ7 = false;
  bool isQ7Uat = false;

  static Variant FromChannel(std::string_view channel);

  // Interface language for the script: "zh" only for the exact channel "edu".
  std::string UiLanguage() const;
  // Product display name handed to the script at start.
  std::string ProductName() const;
  // Folder appended when the user picks a bare drive root.
  std::string DefaultFolderName() const;
  // Value after the setup switch " /L=".
  std::string SetupLanguage() const;
  // The game-package entry starts selected (all but dz).
  bool GamePackageSelectedByDefault() const { return !isDz; }
  // Big version fixed by the variant ("1.0" in q7), else empty: the map lookup decides.
  std::string FixedBigVersion() const { return isQ7 ? "1.0" : ""; }
  // The map lookup runs at start even without a known map (dz).
  bool AlwaysLooksUpMap() const { return isDz; }
  // The installer's own file name names a map identifier after "@" (dz) rather than a
  // download name before "_setup.exe".
  bool FileNameCarriesMapId() const { return isDz; }
  // Platform started after installation and target of the map shortcut.
  bool LaunchesPlatformExe() const { return isDz; }
  // The autorun value and shortcut are maintained when the platform is started.
  bool MaintainsAutorunOnLaunch() const { return !isDz && !isQ7; }
};

inline constexpr bool kIsDz = EqualsIgnoreAsciiCase(kBuildChannel, "dz");
inline constexpr bool kIsEdu = EqualsIgnoreAsciiCase(kBuildChannel, "edu");
inline constexpr bool kIsProd = EqualsIgnoreAsciiCase(kBuildChannel, "prod");
inline constexpr bool kIsProdNa = EqualsIgnoreAsciiCase(kBuildChannel, "prodna");
inline constexpr bool kIsProdNaUat = EqualsIgnoreAsciiCase(kBuildChannel, "prodnauat");
inline constexpr bool kIsQ7 = EqualsIgnoreAsciiCase(kBuildChannel, "q7");
inline constexpr bool kIsQ7Uat = EqualsIgnoreAsciiCase(kBuildChannel, "q7uat");

// The variant of this build.
const Variant& BuildVariant();

}  // namespace vellarena
