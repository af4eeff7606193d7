/*
 * Gathers the Linux facts behind CDeviceInfo: the OS name from os-release and the machine, the
 * version from the kernel release, laptop or desktop from power-supply entries, the MAC from net
 * interfaces, and the locale. ReadSystem runs all of this once through call_once. Each source can
 * be replaced through DeviceSources, and unreadable files fall back to defaults.
 */
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "analytics/da_store.h"
#include "analytics/device_info.h"
#include "util/file_util.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

// A missing file reads as empty; trailing CR and spaces are trimmed so that "Battery\r" still
// compares equal.
std::string FirstLine(const std::string& path) {
  std::string text = ReadFileText(path).value_or("");
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The value of KEY=value in os-release text, quotes removed.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline is handled: end clamps to the size, at becomes size+1 and the
    // loop ends.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // The key must be followed by '=', so NAME does not match a PRETTY_NAME line; the first
    // matching line wins.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // Quotes are removed only when both ends carry the same one, so "\"Ubuntu 22.04\"" gives
    // Ubuntu 22.04.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the next character kept: a\"b gives a"b, and a lone trailing
      // backslash stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      plain.push_back(value[i]);
    }
    return plain;
  }
  return "";
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string OsName(const std::string& osRelease, const std::string& machine) {
  std::string name = OsReleaseValue(osRelease, "PRETTY_NAME");
  if (name.empty()) name = OsReleaseValue(osRelease, "NAME");
  if (name.empty()) name = "Linux";
  // x86_64, aarch64, ppc64le and s390x count as 64bits; anything else, including empty, counts as
  // 32bits.
  const bool wide = machine.find("64") != std::string::npos || machine == "s390x";
  return name + (wide ? " 64bits" : " 32bits");
}

std::string DeviceModel(const std::string& powerSupplyDir) {
  std::error_code ec;
  // With the error_code form, a folder that cannot be opened yields no entries, so the result is
  // Desktop instead of an exception.
  for (const auto& entry : fs::directory_iterator(powerSupplyDir, ec)) {
    const std::string dir = entry.path().string();
    // Batteries of attached devices (mice, headsets) have the scope "Device".
    if (FirstLine(dir + "/type") == "Battery" && FirstLine(dir + "/scope") != "Device") {
      return "Laptop";
    }
  }
  return "Desktop";
}

std::string MacAddress(const std::string& netDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(netDir, ec)) {
    // Physical interfaces have a "device" link; loopback, bridges and tunnels do not.
    if (fs::exists(entry.path() / "device", ec)) names.push_back(entry.path().string());
  }
  // Sorting makes the choice among several interfaces repeatable between runs, for example eth0
  // before wlan0.
  std::sort(names.begin(), names.end());
  for (const auto& dir : names) {
    std::string mac = FirstLine(dir + "/address");
    // sysfs writes lower-case digits; upper-casing lets the broadcast comparison match and keeps
    // the hashed device-id text stable.
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (AcceptableMac(mac)) return mac;
  }
  return "";
}

void CDeviceInfo::ReadSystem() {
  std::call_once(m_systemRead, [this] {
    utsname uts{};
    const bool haveUname = ::uname(&uts) == 0;
    // An explicit source wins, then uname; with neither, the version becomes "0.0.0" and the name
    // says 32bits.
    const std::string release = !m_sources.kernelRelease.empty() ? m_sources.kernelRelease
                                : haveUname                      ? uts.release
                                                                 : "";
    const std::string machine = !m_sources.machine.empty() ? m_sources.machine
                                : haveUname                ? uts.machine
                                                           : "";
    m_strOs = OsName(ReadFileText(m_sources.osReleaseFile).value_or(""), machine);
    m_strOsVersion = OsVersion(release);
    m_strModel = DeviceModel(m_sources.powerSupplyDir);
    m_strMac = MacAddress(m_sources.netDir);
    m_strLocale = m_sources.locale;
    // LC_ALL takes precedence over LANG.
    if (m_strLocale.empty()) m_strLocale = Environment("LC_ALL");
    if (m_strLocale.empty()) m_strLocale = Environment("LANG");
  });
}

}  // namespace vellarena
