#include "download/downloader.h"

namespace vellarena {

// The helper-program and SDK engines are not built on this platform yet, so every kind
// is served by the own ranged downloader.
std::unique_ptr<IDownload> CreateEngine(EngineKind, IDownloadCallBack* callback,
                                        IDownloadStateCallBack* stateCallback) {
  return std::make_unique<Downloader>(callback, stateCallback);
}

}  // namespace vellarena
