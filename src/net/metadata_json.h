// Limits of the server's metadata answers (manifests, patch lists, map and message
// answers, HTTP-DNS): how much of an answer is received and how deeply its JSON nests.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace vellarena {

// The largest metadata answer received; a larger one counts as a failed fetch.
inline constexpr size_t kMaxMetadataBytes = 1 << 20;
// The deepest nesting of arrays and objects read; the documents need four levels.
inline constexpr int kMaxJsonDepth = 64;

// `body` parsed as JSON, or a discarded value (is_discarded()) when it is not JSON, is
// larger than kMaxMetadataBytes or nests deeper than kMaxJsonDepth. Never throws.
nlohmann::json ParseMetadataJson(const std::string& body);

}  // namespace vellarena
