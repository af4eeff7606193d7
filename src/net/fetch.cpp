/*
 * Fetches small HTTP(S) bodies and images, and probes content lengths, all under the ApplyTls
 * policy. FetchUrl first makes a plain GET. When that yields nothing and fallback is allowed,
 * Resolve asks an HTTP-DNS server for the host's addresses, and the GET is repeated with the
 * connection pinned to one of them. If the server's reply does not parse, Resolve falls back once
 * per process to a directory of servers. Process-wide state caches answers per URL, remembers the
 * chosen server and whether the directory was used, and forwards named events to an optional sink.
 */
#include "net/fetch.h"

#include <arpa/inet.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <vector>

#include "config/deployment.h"
#include "net/curl_util.h"
#include "net/metadata_json.h"
#include "util/debug_log.h"

namespace vellarena {
namespace {

// Whole-transfer limit, in seconds, for metadata GETs and length probes.
constexpr long kTimeoutSeconds = 15;

// The three process-wide HTTP-DNS items, behind one mutex. The lock is never held
// during a transfer, so fetches on several threads overlap. The event sink stands apart.
struct HttpDnsState {
  std::mutex mutex;
  // Keyed by the full URL, so two URLs on one host each make their own query; entries are dropped
  // only by the test reset.
  std::map<std::string, std::vector<std::string>> cache;  // by the full URL text
  // Unset until the first Resolve copies it from the deployment; replaced by a directory choice
  // when a server's reply does not parse.
  std::optional<std::string> serverAddress;               // taken from the deployment
  // Set on the first directory lookup and cleared only by the test reset, so a second unparsable
  // reply makes Resolve give up instead of looping.
  bool directoryUsed = false;
  // Atomic, so ReportEvent reads it without taking the mutex.
  std::atomic<FetchEventSink> eventSink{nullptr};
};

HttpDnsState& State() {
  static HttpDnsState state;
  return state;
}

void ReportEvent(std::string_view name) {
  // Events are dropped while no sink is set.
  if (const FetchEventSink sink = State().eventSink.load()) sink(name);
}

struct UrlParts {
  std::string host;
  std::string port;
};

// Host and port (the scheme's default when absent) as libcurl's parser reads `url`.
std::optional<UrlParts> ParseUrl(const std::string& url) {
  CurlGlobalInit();
  CurlUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  char* port = nullptr;
  // A URL without a host gives nullopt, which Resolve turns into an empty host.
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlText hostText(host);
  // CURLU_DEFAULT_PORT fills in the scheme's port, e.g. "443" for https, so a pin entry has a port
  // even when the URL names none.
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText portText(port);
  return UrlParts{hostText.get(), portText.get()};
}

// One GET. `pin`, when set, is a resolve entry "host:port:address" that sends the
// connection to that address while the URL's host stays the TLS and HTTP name.
std::string Transfer(const std::string& url, const HeaderMap& headers, const std::string& pin) {
  CurlEasy curl = NewCurlEasy();
  // Every failure returns an empty body, which callers cannot tell apart from an empty answer.
  if (!curl) return {};
  CurlList headerLines;
  for (const auto& [name, value] : headers) {
    if (!CurlListAppend(headerLines, name + ": " + value)) return {};
  }
  CurlList pins;
  // An empty pin leaves the list null, so libcurl resolves the name itself.
  if (!pin.empty() && !CurlListAppend(pins, pin)) return {};
  CURL* c = curl.get();
  const bool ready = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerLines.get()) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get()) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     ApplyTls(c) == CURLE_OK;
  std::string body;
  // A partial body from a failed or oversized transfer is discarded.
  if (!ready || PerformIntoString(c, body, kMaxMetadataBytes) != CURLE_OK) body.clear();
  return body;
}

// An element chosen by a generator seeded with the current time in whole seconds.
const std::string& ChooseByTime(const std::vector<std::string>& list) {
  // Calls within the same second pick the same index. The list must not be empty, and each caller
  // checks this first.
  std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
  return list[generator() % list.size()];
}

// The resolve entry that pins `parts` to `address`; "" when `address` is not an IP
// literal (an answer naming anything else cannot redirect the request).
std::string PinEntry(const UrlParts& parts, const std::string& address) {
  unsigned char buffer[16];
  std::string host = parts.host;
  // A bracketed IPv6 host such as "[::1]" loses its brackets before it is written into the entry.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) {
    return host + ":" + parts.port + ":" + address;
  }
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    return host + ":" + parts.port + ":[" + address + "]";
  }
  return {};
}

HttpDnsResult Resolve(const std::string& url) {
  ReportEvent("use_http_dns");
  const auto parts = ParseUrl(url);
  const std::string host = parts ? parts->host : std::string();
  HttpDnsState& state = State();

  std::vector<std::string> candidates;
  bool cached = false;
  std::string serverAddress;
  {
    std::lock_guard lock(state.mutex);
    // A cached answer skips the network. The lock is released before any fetch.
    if (auto it = state.cache.find(url); it != state.cache.end()) {
      candidates = it->second;
      cached = true;
    }
    if (!state.serverAddress) state.serverAddress = GetDeployment().httpDnsAddress;
    serverAddress = *state.serverAddress;
  }

  if (!cached) {
    const Deployment deployment = GetDeployment();
    const HeaderMap headers{{"AUTH-TOKEN", deployment.httpDnsToken}, {"AUTH-PROJECT", "up5"}};
    // noFallback keeps a failed query from starting another HTTP-DNS resolution.
    const std::string body =
        FetchUrl("https://" + serverAddress + "/v2/?domain=" + host, headers, true);
    // A cancellation returns no address, caches nothing and leaves the directory unused.
    if (TransfersCancelled()) return {"", host};
    if (const auto answer = ParseHttpDnsAnswer(body)) {
      // An answer for another domain, or one with no addresses, is neither cached nor used, and
      // does not lead to the directory.
      if (answer->domain == host && !answer->addrs.empty()) {
        candidates = answer->addrs;
        std::lock_guard lock(state.mutex);
        state.cache[url] = candidates;
      }
    } else {
      {
        std::lock_guard lock(state.mutex);
        // Checked and set under one lock, so only one thread consults the directory.
        if (state.directoryUsed) return {"", host};
        state.directoryUsed = true;
      }
      ReportEvent("patch_http_dns_hd_server");
      const std::string directory =
          FetchUrl("https://" + deployment.httpDnsDirectoryHost + "/hdserver", {}, true);
      const std::vector<std::string> mainland =
          directory.empty() ? std::vector<std::string>() : ParseHttpDnsDirectory(directory);
      if (mainland.empty()) return {"", host};
      {
        std::lock_guard lock(state.mutex);
        // Only mainland servers are chosen from; the choice serves every later query too.
        state.serverAddress = ChooseByTime(mainland);
      }
      return Resolve(url);  // the directory is consulted only once, so this ends
    }
  }

  if (candidates.empty()) return {"", host};
  return {ChooseByTime(candidates), host};
}

}  // namespace

std::optional<HttpDnsAnswer> ParseHttpDnsAnswer(const std::string& body) {
  const auto answer = ParseMetadataJson(body);
  // A non-object body, including an empty or unparsable one, counts as no answer.
  if (!answer.is_object()) return std::nullopt;
  const auto domain = answer.find("domain");
  const auto addrs = answer.find("addrs");
  const auto ttl = answer.find("ttl");
  // ttl must be present and an integer, but it is not kept.
  if (domain == answer.end() || addrs == answer.end() || ttl == answer.end() ||
      !domain->is_string() || !addrs->is_array() || !ttl->is_number_integer()) {
    return std::nullopt;
  }
  std::vector<std::string> list;
  for (const auto& entry : *addrs) {
    // One non-string address rejects the whole answer.
    if (!entry.is_string()) return std::nullopt;
    list.push_back(entry.get<std::string>());
  }
  return HttpDnsAnswer{domain->get<std::string>(), std::move(list)};
}

std::vector<std::string> ParseHttpDnsDirectory(const std::string& body) {
  std::string decoded;
  // The body is Base64 text, decoded before JSON parsing.
  CryptoPP::StringSource source(body, true,
                                new CryptoPP::Base64Decoder(new CryptoPP::StringSink(decoded)));
  const auto directory = ParseMetadataJson(decoded);
  if (!directory.is_object()) return {};
  const auto mainland = directory.find("mainland");
  const auto oversea = directory.find("oversea");
  if (mainland == directory.end() || oversea == directory.end() || !mainland->is_array() ||
      !oversea->is_array()) {
    return {};
  }
  std::vector<std::string> list;
  // Both arrays must hold only strings, though only the mainland entries are returned.
  for (const auto* array : {&*mainland, &*oversea}) {
    for (const auto& entry : *array) {
      if (!entry.is_string()) return {};
    }
  }
  for (const auto& entry : *mainland) list.push_back(entry.get<std::string>());
  return list;
}

HttpDnsResult ResolveByHttpDns(const std::string& url) {
  // Exceptions become an empty result, so the fetch path sees no address.
  try {
    return Resolve(url);
  } catch (const std::exception&) {
    return {};
  }
}

std::string FetchUrl(const std::string& url, const HeaderMap& headers, bool noFallback) {
  // A refused URL is logged and never fetched, not even through HTTP-DNS.
  if (const std::string refusal = UrlRefusal(url); !refusal.empty()) {
    DebugLog(refusal);
    return {};
  }
  try {
    std::string body = Transfer(url, headers, "");
    // The HTTP-DNS retry runs only when the plain GET gave nothing, fallback is allowed and no
    // cancel was requested.
    if (!body.empty() || noFallback || TransfersCancelled()) return body;
    const HttpDnsResult resolved = ResolveByHttpDns(url);
    if (resolved.address.empty() || resolved.host.empty()) return {};
    ReportEvent("retry_download_info_http_dns");
    const auto parts = ParseUrl(url);
    const std::string pin = parts ? PinEntry(*parts, resolved.address) : std::string();
    // An answer that is not an IP literal ends the fetch instead of retrying with normal
    // resolution.
    if (pin.empty()) return {};
    // There is one pinned attempt; its failure returns an empty body.
    return Transfer(url, headers, pin);
  } catch (const std::exception&) {
    return {};  // out of memory or a library failure: a missing answer like any other
  }
}

std::optional<std::string> FetchImage(const std::string& url) {
  if (const std::string refusal = UrlRefusal(url); !refusal.empty()) {
    DebugLog(refusal);
    return std::nullopt;
  }
  CurlEasy curl = NewCurlEasy();
  if (!curl) return std::nullopt;
  CURL* c = curl.get();
  // Unlike Transfer, redirects are followed within ApplyTls's limit, and a stall below one byte
  // per second for 30 seconds ends the transfer.
  const bool ready = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_TIMEOUT, kImageTimeoutSeconds) == CURLE_OK &&
                     ApplyTls(c) == CURLE_OK;
  std::string body;
  // Failure gives nullopt, so an empty image stays distinct from a failed fetch.
  if (!ready || PerformIntoString(c, body, kMaxImageBytes) != CURLE_OK) return std::nullopt;
  return body;
}

uint64_t ProbeContentLength(const std::string& url) {
  CurlEasy curl = NewCurlEasy();
  if (!curl) return 0;
  CURL* c = curl.get();
  // NOBODY asks for headers only, so no body is downloaded.
  const bool ready = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     ApplyTls(c) == CURLE_OK;
  // 0 means unknown: setup, transfer and cancellation failures all give it.
  if (!ready || PerformCancellable(c) != CURLE_OK) return 0;
  long status = 0;
  curl_off_t length = -1;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return 0;
  }
  // An error answer's length is not the file's size; no length means unknown.
  if (status < 200 || status > 299 || length < 0) return 0;
  return static_cast<uint64_t>(length);
}

// An atomic store, so the sink can be swapped while fetches run.
void SetFetchEventSink(FetchEventSink sink) { State().eventSink.store(sink); }

void ResetHttpDnsStateForTesting() {
  HttpDnsState& state = State();
  // Clears the cache, the server choice and the directory flag together; the event sink is kept.
  std::lock_guard lock(state.mutex);
  state.cache.clear();
  state.serverAddress.reset();
  state.directoryUsed = false;
}

}  // namespace vellarena
