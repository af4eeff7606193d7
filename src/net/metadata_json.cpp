#include "net/metadata_json.h"

namespace vellarena {
namespace {

// Whether the arrays and objects of `text` nest at most `limit` deep (brackets inside
// strings do not count). Looked at before parsing, so a deep document costs nothing.
bool NestsAtMost(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

nlohmann::json ParseMetadataJson(const std::string& body) {
  if (body.size() > kMaxMetadataBytes || !NestsAtMost(body, kMaxJsonDepth)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  try {
    return nlohmann::json::parse(body, nullptr, false);
  } catch (const std::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);  // out of memory
  }
}

}  // namespace vellarena
