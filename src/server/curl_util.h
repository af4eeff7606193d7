// Shared libcurl plumbing: process-wide initialisation, RAII owners for libcurl objects
// and the one TLS policy every transfer uses.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vellarena {

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFreeDeleter {
  void operator()(char* text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;  // text that libcurl allocated

// Initialises libcurl once per process; safe from any thread.
void CurlGlobalInit();

// A new easy handle (libcurl initialised first), or null when libcurl cannot make one.
CurlEasy NewCurlEasy();

// Appends one line to a header or resolve list; false when libcurl cannot allocate.
bool CurlListAppend(CurlList& list, const std::string& line);

// The TLS policy of every transfer: peer and host-name verification on, trusting the
// system store plus the extra PEM bundle of the deployment (when one is set). A bundle
// that cannot be read adds nothing; the system store stays trusted either way.
CURLcode ApplyTls(CURL* curl);

// A CURLOPT_WRITEFUNCTION that appends every chunk to the std::string at `userdata`.
size_t AppendToString(char* data, size_t size, size_t count, void* userdata);

}  // namespace vellarena
