#include "download/download.h"

namespace vellarena {
namespace {

// Stands in until the ranged downloader lands: every start fails with a clear reason.
class UnavailableEngine : public IDownload {
 public:
  explicit UnavailableEngine(IDownloadStateCallBack* state) : state_(state) {}
  void Start(const std::string&, const std::string&, uint64_t, const std::string&) override {
    state_->OnError("no download engine is built into this program");
  }
  void Stop() override {}
  void Resume(bool) override {}
  int32_t ConnectionCount() override { return 0; }

 private:
  IDownloadStateCallBack* state_;
};

}  // namespace

std::unique_ptr<IDownload> CreateEngine(EngineKind, IDownloadCallBack*,
                                        IDownloadStateCallBack* stateCallback) {
  return std::make_unique<UnavailableEngine>(stateCallback);
}

}  // namespace vellarena
