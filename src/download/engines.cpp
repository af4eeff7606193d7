/*
 * Creates the download engine for a chosen kind: the helper and SDK kinds get their own engine
 * classes, and every other kind gets the ranged Downloader.
 */
#include "download/aria2_download.h"
#include "download/downloader.h"
#include "download/orbit_download.h"

namespace vellarena {

std::unique_ptr<IDownload> CreateEngine(EngineKind kind, IDownloadCallBack* callback,
                                        IDownloadStateCallBack* stateCallback) {
  switch (kind) {
    case EngineKind::kHelper:
      return std::make_unique<CAria2Download>(callback, stateCallback);
    case EngineKind::kSdk:
      return std::make_unique<COrbitDownload>(callback, stateCallback);
    // The ranged kind breaks out of the switch, so it shares the final return with any kind value
    // the switch does not name.
    case EngineKind::kRanged:
      break;
  }
  return std::make_unique<Downloader>(callback, stateCallback);
}

}  // namespace vellarena
