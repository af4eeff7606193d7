// A download engine that does nothing, for tests where the engine is not the point, and
// manager options that use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "download/download.h"
#include "install/install_man.h"

namespace vellarena::testing {

class NullEngine : public IDownload {
 public:
  void Start(const std::string&, const std::string&, uint64_t, const std::string&) override {}
  void Stop() override {}
  void Resume(bool) override {}
  int32_t ConnectionCount() override { return 1; }
};

inline InstallMan::Options NullEngineOptions(std::vector<std::string> arguments = {"prog"},
                                             std::string channel = kBuildChannel) {
  InstallMan::Options options;
  options.channel = std::move(channel);
  options.arguments = std::move(arguments);
  options.engineFactory = [](EngineKind, IDownloadCallBack*, IDownloadStateCallBack*) {
    return std::make_unique<NullEngine>();
  };
  return options;
}

}  // namespace vellarena::testing
