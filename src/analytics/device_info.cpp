/*
 * Turns raw system facts into header-record text and holds the application and device identity.
 * Free functions normalize the locale, kernel release, version strings and MAC text. CDeviceInfo
 * stores the app fields and makes or accepts the device identifier under m_lock. Each system-fact
 * accessor calls ReadSystem first, so the facts are gathered once, on whichever access comes
 * first.
 */
#include "analytics/device_info.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "analytics/da_store.h"
#include "build_config.h"

namespace vellarena {

LocaleRow LocaleFor(const std::string& locale) {
  // Codeset and modifier are dropped: "en_US.UTF-8" gives "en_US", and "zh_CN@x" gives "zh_CN". An
  // unlisted or empty name gives Others.
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name == "zh_TW") return {"Chinese(Traditional)", "Taiwan"};
  if (name == "en_US") return {"English", "United States"};
  if (name == "zh_CN") return {"Chinese(Simplified)", "PRC"};
  if (name == "en_GB") return {"English", "United Kingdom"};
  if (name == "zh_HK") return {"Chinese(Traditional)", "Hong Kong SAR"};
  return {"Others", "Others"};
}

std::string OsVersion(const std::string& kernelRelease) {
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  // Reads up to three dot-separated numbers and stops at the first non-digit: "5.15.0-91-generic"
  // gives "5.15.0", "6.1-rc" gives "6.1.0", and text not starting with a digit gives "0.0.0".
  for (int i = 0; i < 3 && at < kernelRelease.size() &&
                  std::isdigit(static_cast<unsigned char>(kernelRelease[at]));
       ++i) {
    long value = 0;
    while (at < kernelRelease.size() &&
           std::isdigit(static_cast<unsigned char>(kernelRelease[at]))) {
      // Capping each part at 1000000 keeps value*10 from overflowing and the result within int.
      value = std::min<long>(value * 10 + (kernelRelease[at++] - '0'), 1000000);
    }
    parts[i] = static_cast<int>(value);
    if (at >= kernelRelease.size() || kernelRelease[at] != '.') break;
    ++at;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d", parts[0], parts[1], parts[2]);
  return text;
}

std::string SdkVersion(const std::string& version) {
  std::string out;
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    std::string part;
    while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at]))) {
      part.push_back(version[at++]);
    }
    if (at < version.size() && version[at] == '.') ++at;
    if (i) out.push_back('.');
    // stoul drops leading zeros; taking at most 9 digits keeps the value within a 32-bit unsigned
    // long.
    out += part.empty() ? "0" : std::to_string(std::stoul(part.substr(0, 9)));
  }
  return out;
}

std::string MakeDeviceId(const std::string& mac, uint32_t tickCount) {
  std::string bytes;
  // A usable MAC is 17 characters and hashes as 34 bytes; empty text falls back to the tick
  // count's 4 bytes, lowest first.
  if (mac.size() > 3) {
    for (char c : mac) {  // ASCII: one UTF-16 code unit each, little-endian
      bytes.push_back(c);
      bytes.push_back('\0');
    }
  } else {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((tickCount >> (8 * i)) & 0xff));
  }
  return HexUpper(Sha1(bytes));
}

bool AcceptableMac(const std::string& text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions 2, 5, 8, 11 and 14 must be ':', and all others hexadecimal digits.
    const bool separator = i % 3 == 2;
    if (separator ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  // In a 17-character string the zero pattern can only match at position 0, so this rejects
  // addresses whose first five bytes are zero, along with the upper-case broadcast address.
  return text != "FF:FF:FF:FF:FF:FF" && text.find("00:00:00:00:00:") == std::string::npos;
}

CDeviceInfo::CDeviceInfo(DeviceSources sources)
    : m_strSdkVersion(SdkVersion(VELLARENA_VERSION)), m_sources(std::move(sources)) {}

void CDeviceInfo::SetApp(const std::string& key, const std::string& version,
                         const std::string& channel) {
  m_strAppKey = key;
  m_strAppVersion = version;
  m_strAppChannel = channel;
  m_strHashedKey = HexUpper(Sha1(key));
}

bool CDeviceInfo::EnsureDeviceId() {
  std::lock_guard lock(m_lock);
  // False whenever an id exists, whether made earlier or restored by SetDeviceId, so the caller
  // stores only a newly made one.
  if (!m_strDeviceId.empty()) return false;
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Mac() may run ReadSystem here, with m_lock held; the millisecond tick count is truncated to 32
  // bits.
  m_strDeviceId = MakeDeviceId(Mac(), static_cast<uint32_t>(ticks.count()));
  return true;
}

std::string CDeviceInfo::DeviceId() {
  std::lock_guard lock(m_lock);
  return m_strDeviceId;
}

void CDeviceInfo::SetDeviceId(const std::string& id) {
  std::lock_guard lock(m_lock);
  m_strDeviceId = id;
}

void CDeviceInfo::SetResolution(int width, int height) {
  m_nWidth = width;
  m_nHeight = height;
}

std::string CDeviceInfo::Resolution() const {
  // For example "1920x1080".
  return std::to_string(m_nWidth.load()) + "x" + std::to_string(m_nHeight.load());
}

// These return references to members written only inside call_once, so the values stay fixed for
// the object's lifetime.
const std::string& CDeviceInfo::OsNameText() {
  ReadSystem();
  return m_strOs;
}
const std::string& CDeviceInfo::OsVersionText() {
  ReadSystem();
  return m_strOsVersion;
}
const std::string& CDeviceInfo::Model() {
  ReadSystem();
  return m_strModel;
}
const std::string& CDeviceInfo::Mac() {
  ReadSystem();
  return m_strMac;
}
LocaleRow CDeviceInfo::Locale() {
  ReadSystem();
  return LocaleFor(m_strLocale);
}

}  // namespace vellarena
