#include "download/aria2_download.h"
#include "download/downloader.h"

namespace vellarena {

// The SDK engine is not built on this platform yet; its kind is served by the own ranged
// downloader.
std::unique_ptr<IDownload> CreateEngine(EngineKind kind, IDownloadCallBack* callback,
                                        IDownloadStateCallBack* stateCallback) {
  if (kind == EngineKind::kHelper) return std::make_unique<CAria2Download>(callback, stateCallback);
  return std::make_unique<Downloader>(callback, stateCallback);
}

}  // namespace vellarena
