/*
 * Replaces text in place; the search resumes after each inserted `to`, so inserted text is never
 * rescanned: "a" to "aa" in "aa" gives "aaaa".
 */
#include "mirror/catalogue.h"

namespace vellarena::mirror {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace vellarena::mirror
