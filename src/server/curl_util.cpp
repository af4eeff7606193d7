#include "server/curl_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "app/deployment.h"

namespace vellarena {
namespace {

// Runs while libcurl sets up a TLS connection: adds the extra CA bundle to the store the
// connection verifies against, keeping the system CAs curl has already loaded.
CURLcode AddExtraCaBundle(CURL*, void* sslContext, void*) {
  const std::string bundle = GetDeployment().caBundle;
  if (bundle.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store || X509_STORE_load_file(store, bundle.c_str()) != 1) ERR_clear_error();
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
  if (code == CURLE_OK && !GetDeployment().caBundle.empty()) {
    code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCaBundle);
  }
  return code;
}

size_t AppendToString(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

}  // namespace vellarena
