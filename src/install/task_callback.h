// The front-end's progress interface, called by InstallMan on its worker threads.
#pragma once

#include <cstdint>
#include <string>

namespace vellarena {

class ITaskCallback {
 public:
  virtual ~ITaskCallback() = default;
  virtual void OnDownloadProgress(int32_t percent, uint32_t bytesPerSecond) = 0;
  virtual void OnInstallProgress(int32_t percent) = 0;
  virtual void OnInstallFinish() = 0;
  // The URL of the first file that failed its checksum in this pass.
  virtual void OnCheckFileError(const std::string& url) = 0;
};

}  // namespace vellarena
