// The interface of the outside download SDK: a library ("libOrbitSdk.so") that downloads
// files described by JSON requests and reports back JSON notifications through a
// listener. The installer loads it at run time; any library with this interface can
// stand in (tools/orbit-sdk/ builds ours).
//
// Texts are zero-terminated UTF-8 JSON. Notifications arrive on the library's threads.
#pragma once

namespace OrbitSdk {

class IOrbitDownloadListener {
 public:
  // Progress of a download: {"downloadid", "progress" (0 to 1), "speed" (bytes/s)}.
  virtual void OnProgress(const char* json) = 0;
  // An event: {"downloadid", "sessionid", "code", "filename", "filepath", "error"};
  // "filename" is the file's name, or a lifecycle marker such as "__DOWNLOAD_END__".
  // `reserved` is not used.
  virtual void OnEvent(const char* json, void* reserved) = 0;

 protected:
  ~IOrbitDownloadListener() = default;  // never deleted through this interface
};

class IOrbitDownloadInterface {
 public:
  // The process-wide instance.
  static IOrbitDownloadInterface* getDLInst();

  // Registers the one listener (null: none). Returns once no notification runs on the
  // listener registered before.
  virtual void SetListener(IOrbitDownloadListener* listener) = 0;
  // A request: a download ({"methodId":"download", ...}), or one of the control texts
  // {"methodId":"downloadqueueclear"} and {"methodId":"downloadcancel"}. Returns 0 when
  // the text was understood.
  virtual int SendRequest(const char* json) = 0;

 protected:
  ~IOrbitDownloadInterface() = default;  // owned by the library
};

// The instance operation's symbol, for loading the library at run time.
inline constexpr char kGetDLInstSymbol[] = "_ZN8OrbitSdk23IOrbitDownloadInterface9getDLInstEv";

}  // namespace OrbitSdk
