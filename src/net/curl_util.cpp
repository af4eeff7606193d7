#include "net/curl_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/deployment.h"
#include "util/debug_log.h"

namespace vellarena {
namespace {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509Store = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// One trust store for the process: the system CAs plus the deployment's extra bundle.
// Parsing the system bundle costs tens of milliseconds, so it is done once instead of
// for every transfer; it is made again only when the extra bundle or the system
// locations (OpenSSL's SSL_CERT_FILE, SSL_CERT_DIR) change.
struct TrustStore {
  std::mutex mutex;
  bool built = false;
  std::string key;
  X509Store store;
};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TrustStore& Trust() {
  static TrustStore trust;
  return trust;
}

// The shared store with one more reference for the caller, or null when none can be made.
X509_STORE* AcquireTrustStore() {
  const std::string bundle = GetDeployment().caBundle;
  const std::string key = bundle + '\n' + Environment(X509_get_default_cert_file_env()) + '\n' +
                          Environment(X509_get_default_cert_dir_env());
  TrustStore& trust = Trust();
  std::lock_guard lock(trust.mutex);
  if (!trust.built || trust.key != key) {
    X509Store store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    // A bundle that cannot be read adds nothing; the system CAs stay trusted.
    if (!bundle.empty() && X509_STORE_load_file(store.get(), bundle.c_str()) != 1) {
      ERR_clear_error();
    }
    trust.store = std::move(store);
    trust.key = key;
    trust.built = true;
  }
  X509_STORE_up_ref(trust.store.get());
  return trust.store.get();
}

// Runs while libcurl sets up a TLS connection: verification uses the shared store.
CURLcode UseTrustStore(CURL*, void* sslContext, void*) {
  X509_STORE* store = AcquireTrustStore();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);  // takes our reference
  return CURLE_OK;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Scheme, host and port (the scheme's default when absent) as libcurl reads `url`.
std::optional<Origin> OriginOf(const std::string& url) {
  CurlGlobalInit();
  CurlUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&handle](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    CurlText owned(value);
    return std::string(value);
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return std::nullopt;
  Origin origin{*scheme, part(CURLUPART_HOST, 0).value_or(""),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
  return origin;
}

// The deployment's endpoint bases that name plain HTTP.
std::vector<Origin> PlainHttpBases() {
  const Deployment d = GetDeployment();
  std::vector<Origin> bases;
  for (const std::string* base :
       {&d.cdnHost, &d.gamePackageHost, &d.domesticUpdate, &d.eduUpdate, &d.editorUpdate,
        &d.overseasUpdate, &d.overseasManifest, &d.editorMap, &d.editorMapTest, &d.matchMap,
        &d.overseasMap, &d.overseasMapTest, &d.eduMap, &d.message}) {
    if (base->size() > 7 && SameText(base->substr(0, 7), "http://")) {
      if (auto origin = OriginOf(*base)) bases.push_back(std::move(*origin));
    }
  }
  return bases;
}

// Runs once the connection of a plain-HTTP-capable transfer stands, before anything is
// sent: a plain HTTP URL must be under one of the deployment's http:// bases.
int CheckPlainHttp(void* curl, char*, char*, int, int) {
  char* url = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_EFFECTIVE_URL, &url);
  const std::string refusal = UrlRefusal(url ? url : "");
  if (refusal.empty()) return CURL_PREREQFUNC_OK;
  DebugLog(refusal);
  return CURL_PREREQFUNC_ABORT;
}

std::atomic<bool> g_cancelTransfers{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct CappedBody {
  std::string* body;
  size_t maxBytes;
};

size_t AppendCapped(char* data, size_t size, size_t count, void* userdata) {
  auto* target = static_cast<CappedBody*>(userdata);
  const size_t n = size * count;
  if (n > target->maxBytes - target->body->size()) return 0;  // fails the transfer
  target->body->append(data, n);
  return n;
}

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy NewCurlEasy() {
  CurlGlobalInit();
  return CurlEasy(curl_easy_init());
}

bool CurlListAppend(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();  // `grown` is the same list with the new line at its end
  list.reset(grown);
  return true;
}

CURLcode ApplyTls(CURL* curl) {
  CURLcode code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no CA file of its own: the shared store replaces it.
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore);
  // Server data never picks another protocol (file, gopher, dict, ...), and a redirect
  // never leaves HTTPS.
  const bool plainHttp = !PlainHttpBases().empty();
  if (code == CURLE_OK) {
    code = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plainHttp ? "http,https" : "https");
  }
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect loop ends at once instead of running until libcurl's own limits.
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (plainHttp) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &CheckPlainHttp);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_PREREQDATA, curl);
  }
  return code;
}

bool IsPolicyRefusal(CURLcode code) {
  return code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS;
}

std::string UrlRefusal(const std::string& url) {
  const std::optional<Origin> origin = OriginOf(url);
  if (!origin) return "refused URL \"" + url + "\": it does not parse";
  if (SameText(origin->scheme, "https")) return {};
  if (SameText(origin->scheme, "http")) {
    for (const Origin& base : PlainHttpBases()) {
      if (SameText(base.host, origin->host) && base.port == origin->port) return {};
    }
    return "refused URL scheme \"http\" (" + url +
           "): plain HTTP is used only under a configured http:// base";
  }
  return "refused URL scheme \"" + origin->scheme + "\" (" + url + "): only https is allowed";
}

size_t AppendToString(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

void CancelTransfers() { g_cancelTransfers.store(true); }
bool TransfersCancelled() { return g_cancelTransfers.load(); }
void ResetTransferCancelForTesting() { g_cancelTransfers.store(false); }

CURLcode PerformCancellable(CURL* curl) {
  if (TransfersCancelled()) return CURLE_ABORTED_BY_CALLBACK;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  while (!TransfersCancelled()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {  // ended without a report: count it as failed
      result = CURLE_FAILED_INIT;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kCancelCheckMs), nullptr);
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

CURLcode PerformIntoString(CURL* curl, std::string& body, size_t maxBytes) {
  CappedBody target{&body, maxBytes};
  CURLcode code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendCapped);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  if (code == CURLE_OK) {
    code = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  }
  if (code == CURLE_OK) code = PerformCancellable(curl);
  // The handle must not keep a pointer to this frame.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, nullptr);
  return code;
}

}  // namespace vellarena
