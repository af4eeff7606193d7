#include "server/curl_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/deployment.h"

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
  return code;
}

size_t AppendToString(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

}  // namespace vellarena
