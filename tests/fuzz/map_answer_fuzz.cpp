// The map and background-message answers and the HTTP-DNS documents as any server could
// send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/fetch.h"
#include "server/map_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellarena;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (bool searchForm : {true, false}) {
    std::string wanted = "unchanged";
    const auto answer = ReadMapAnswer(body, searchForm, wanted);
    // The search form never touches the wanted version.
    if (searchForm && wanted != "unchanged") __builtin_trap();
  }
  ParseHttpDnsAnswer(body);
  ParseHttpDnsDirectory(body);
  return 0;
}
