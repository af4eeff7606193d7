// What an upload says about the application and the device: keys and versions, the
// upload number, the device identifier and the system facts of each header record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vellarena {

// Where the system facts come from; tests point them at folders of their own.
struct DeviceSources {
  std::string osReleaseFile = "/etc/os-release";
  std::string powerSupplyDir = "/sys/class/power_supply";
  std::string netDir = "/sys/class/net";
  std::string kernelRelease;  // empty: uname()
  std::string machine;        // empty: uname()
  std::string locale;         // empty: $LC_ALL, else $LANG
};

struct LocaleRow {
  const char* language;
  const char* country;
};

// System facts in the forms the header record carries.
std::string OsName(const std::string& osRelease, const std::string& machine);
std::string OsVersion(const std::string& kernelRelease);
std::string DeviceModel(const std::string& powerSupplyDir);
std::string MacAddress(const std::string& netDir);
bool AcceptableMac(const std::string& text);
LocaleRow LocaleFor(const std::string& locale);
// "%d.%d.%d.%d" of a dotted version, missing parts 0.
std::string SdkVersion(const std::string& version);
// 40 upper-case hexadecimal digits: SHA-1 of the MAC text as UTF-16LE code units, or of
// the 4 bytes of a tick count when there is no usable MAC text.
std::string MakeDeviceId(const std::string& mac, uint32_t tickCount);

class CDeviceInfo {
 public:
  explicit CDeviceInfo(DeviceSources sources = {});

  // Key, version and channel of AppLaunch; computes the hashed key.
  void SetApp(const std::string& key, const std::string& version, const std::string& channel);

  std::string m_strAppKey;
  std::string m_strAppVersion;
  std::string m_strAppChannel;
  std::string m_strHashedKey;  // SHA-1 of the key, 40 upper-case hex digits
  std::atomic<uint32_t> m_nFirstLaunchTime{0};
  std::atomic<uint32_t> m_nUploadNum{1};
  std::string m_strSdkVersion;

  // The device identifier, made from the MAC address the first time; true when it was
  // made now (and must be stored).
  bool EnsureDeviceId();
  std::string DeviceId();
  void SetDeviceId(const std::string& id);

  // The window's primary screen size; "0x0" until it is reported.
  void SetResolution(int width, int height);
  std::string Resolution() const;

  // The system facts, read once.
  const std::string& OsNameText();
  const std::string& OsVersionText();
  const std::string& Model();
  const std::string& Mac();
  LocaleRow Locale();

 private:
  void ReadSystem();

  DeviceSources m_sources;
  std::mutex m_lock;
  std::string m_strDeviceId;
  std::atomic<int> m_nWidth{0}, m_nHeight{0};
  std::once_flag m_systemRead;
  std::string m_strOs, m_strOsVersion, m_strModel, m_strMac, m_strLocale;
};

}  // namespace vellarena
