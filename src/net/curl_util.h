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

// The TLS and protocol policy of every transfer: peer and host-name verification on,
// trusting the system store plus the extra PEM bundle of the deployment (when one is
// set; a bundle that cannot be read adds nothing). Only HTTPS is spoken; plain HTTP only
// for URLs under an endpoint base that the deployment names with "http://" (a local
// mirror), and never after a redirect; at most kMaxRedirects redirects are followed.
inline constexpr long kMaxRedirects = 10;
CURLcode ApplyTls(CURL* curl);

// True when `code` ended a transfer because the policy of ApplyTls refused where it led
// (another scheme, plain HTTP after a redirect, too many redirects): no retry can mend it.
bool IsPolicyRefusal(CURLcode code);

// Why the policy of ApplyTls refuses `url` (a text naming its scheme), or "" when the
// URL may be fetched.
std::string UrlRefusal(const std::string& url);

// A CURLOPT_WRITEFUNCTION that appends every chunk to the std::string at `userdata`.
size_t AppendToString(char* data, size_t size, size_t count, void* userdata);

// The process-wide cancel request of the transfers below (SIGINT and SIGTERM set it).
// Setting it is async-signal-safe; it is never cleared outside tests.
void CancelTransfers();
bool TransfersCancelled();
void ResetTransferCancelForTesting();

// Runs the transfer set up on `curl` to its end, checking the cancel request at least
// every kCancelCheckMs; a cancelled transfer ends with CURLE_ABORTED_BY_CALLBACK.
inline constexpr long kCancelCheckMs = 100;
CURLcode PerformCancellable(CURL* curl);

// PerformCancellable, with the body received into `body`; a body (or a declared length)
// above `maxBytes` fails the transfer (CURLE_FILESIZE_EXCEEDED or CURLE_WRITE_ERROR).
CURLcode PerformIntoString(CURL* curl, std::string& body, size_t maxBytes);

}  // namespace vellarena
