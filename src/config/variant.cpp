/*
 * Maps the build's channel name to a Variant whose flags select the product name, default folder
 * name and languages. The build's own Variant is created once from kBuildChannel and shared.
 */
#include "config/variant.h"

namespace vellarena {

Variant Variant::FromChannel(std::string_view channel) {
  Variant v;
  v.channel = std::string(channel);
  // Each flag compares case-insensitively against one distinct name, so at most one is set. An
  // unknown channel leaves all flags false and gets each method's final fallback. The channel text
  // is kept as given.
  v.isDz = EqualsIgnoreAsciiCase(channel, "dz");
  v.isEdu = EqualsIgnoreAsciiCase(channel, "edu");
  v.isProd = EqualsIgnoreAsciiCase(channel, "prod");
  v.isProdNa = EqualsIgnoreAsciiCase(channel, "prodna");
  v.isProdNaUat = EqualsIgnoreAsciiCase(channel, "prodnauat");
  v.isQ7 = EqualsIgnoreAsciiCase(channel, "q7");
  v.isQ7Uat = EqualsIgnoreAsciiCase(channel, "q7uat");
  return v;
}

std::string Variant::UiLanguage() const { return channel == "edu" ? "zh" : "en"; }

// Checks run in order and the first set flag decides.
std::string Variant::ProductName() const {
  if (isEdu) return "Torvex Platform Edu";
  if (isProd) return "Stormhold";
  if (isQ7Uat) return "Stormhold预览版";
  if (isDz) return "vellarena";
  if (isQ7) return "";
  return "Torvex Platform";
}

std::string Variant::DefaultFolderName() const {
  if (isProd) return "Stormhold";
  if (isQ7Uat) return "Stormhold Preview";
  if (isDz) return "vellarena";
  return "Torvex Preview";
}

std::string Variant::SetupLanguage() const {
  if (isProd || isQ7Uat) return "0";
  if (isEdu) return "2052";
  return "1033";
}

// A function-local static, built on the first call (thread-safe under C++ rules) and returned by
// reference afterwards.
const Variant& BuildVariant() {
  static const Variant variant = Variant::FromChannel(kBuildChannel);
  return variant;
}

}  // namespace vellarena
