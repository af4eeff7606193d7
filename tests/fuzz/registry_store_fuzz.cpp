// The registry store's text as another program could leave it: reading never fails, a
// value set into it reads back unchanged, every other key keeps its values, and a deleted
// value is gone.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "system/registry_store.h"

namespace {

using vellarena::RegistryKey;

// Key paths and value names compare without ASCII letter case.
bool Same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const RegistryKey* Find(const std::vector<RegistryKey>& keys, const std::string& path) {
  for (const auto& key : keys) {
    if (Same(key.path, path)) return &key;
  }
  return nullptr;
}

const std::string* ValueOf(const RegistryKey* key, const std::string& name) {
  if (!key) return nullptr;
  const std::string* found = nullptr;
  for (const auto& [n, data] : key->values) {
    if (Same(n, name)) found = &data;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellarena;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the text to store (as name and as data), the rest the store.
  const size_t cut = input.find('\n');
  const std::string value = input.substr(0, cut);
  const std::string text = cut == std::string::npos ? "" : input.substr(cut + 1);
  const std::vector<RegistryKey> before = ParseRegistryText(text);

  std::string path = "HKEY_CURRENT_USER\\SOFTWARE\\Fuzz";
  if (!before.empty() && StorableKeyPath(before.back().path)) path = before.back().path;
  const auto written = SetRegistryValues(text, path, {{value, value}});
  if (!written) {
    // A storable text is refused only when the store would outgrow its bound.
    if (StorableText(value) && text.size() + 2 * kMaxRegistryLine <= kMaxRegistryFileSize) {
      __builtin_trap();
    }
    return 0;
  }
  const std::vector<RegistryKey> after = ParseRegistryText(*written);
  const std::string* stored = ValueOf(Find(after, path), value);
  if (!stored || *stored != value) __builtin_trap();
  for (const RegistryKey& old : before) {
    if (Same(old.path, path)) continue;
    const RegistryKey* now = Find(after, old.path);
    if (!now || now->values != old.values) __builtin_trap();
  }
  const std::string removed = DeleteRegistryValue(*written, path, value);
  if (ValueOf(Find(ParseRegistryText(removed), path), value)) __builtin_trap();
  return 0;
}
