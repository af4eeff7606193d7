// The one blocking HTTPS GET for all server metadata, with its HTTP-DNS fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellarena {

// Request headers: each entry is sent as "name: value".
using HeaderMap = std::unordered_map<std::string, std::string>;

// Fetches `url` (used as given; callers escape query values) and returns the whole body,
// or "" on any transport failure; the HTTP status is not examined. When the first
// attempt yields nothing and `noFallback` is false, the host's addresses are asked of
// the HTTP-DNS service and the request is made once more to one of them, with the
// URL's host name kept for the Host header, SNI and certificate check. Never throws;
// blocks for up to 15 seconds per transfer.
std::string FetchUrl(const std::string& url, const HeaderMap& headers = {},
                     bool noFallback = false);

// An image (a map's icon or background) received with one transfer under the transfer
// policy, no fallback; nullopt when the transfer failed, was cancelled, took longer than
// kImageTimeoutSeconds or the image is larger than kMaxImageBytes.
inline constexpr size_t kMaxImageBytes = 4 << 20;
inline constexpr long kImageTimeoutSeconds = 60;
std::optional<std::string> FetchImage(const std::string& url);

// The size a HEAD request for `url` reports (same transfer settings as FetchUrl, no
// fallback); 0 when the request fails, the status is not 2xx, or no length is given.
uint64_t ProbeContentLength(const std::string& url);

struct HttpDnsResult {
  std::string address;  // one address for the host, or "" when none is known
  std::string host;     // the URL's host, "" when the URL does not parse
  bool operator==(const HttpDnsResult&) const = default;
};

// Asks the HTTP-DNS service (answers are cached per URL for the process's life; the
// service address is replaced at most once per run from the server directory).
HttpDnsResult ResolveByHttpDns(const std::string& url);

// The HTTP-DNS documents. An answer needs "domain" (string), "addrs" (array of strings)
// and "ttl" (integer); nullopt otherwise.
struct HttpDnsAnswer {
  std::string domain;
  std::vector<std::string> addrs;
};
std::optional<HttpDnsAnswer> ParseHttpDnsAnswer(const std::string& body);
// The server directory: Base64 of an object with the string arrays "mainland" and
// "oversea". Returns "mainland", empty on any failure.
std::vector<std::string> ParseHttpDnsDirectory(const std::string& body);

// Where the HTTP-DNS fallback reports its events ("use_http_dns",
// "patch_http_dns_hd_server", "retry_download_info_http_dns"): the analytics component
// hands in its recorder when it starts; until then the events go nowhere. Any thread.
using FetchEventSink = void (*)(std::string_view name);
void SetFetchEventSink(FetchEventSink sink);

// Tests only: forgets the cache, the service address and the directory flag.
void ResetHttpDnsStateForTesting();

}  // namespace vellarena
