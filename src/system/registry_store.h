// The per-user registry store: the registry keys and values the installer and the
// platform's setup program share, kept in one human-readable UTF-8 file,
// $XDG_CONFIG_HOME/vellarena/registry.reg (format in README, "Registry store").
//
// Keys keep their registry paths ("SOFTWARE\Mirandel\Q7Editor\2.0" under a root) and
// values their names; key paths and value names compare without ASCII letter case, as
// in the registry. Every change rewrites the file atomically under an exclusive lock on
// "registry.reg.lock", so concurrent writers never lose each other's changes and
// readers never see a half-written file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellarena {

enum class RegistryRoot { kCurrentUser, kLocalMachine };

// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char* RegistryRootName(RegistryRoot root);

// One key with its values in file order; the name "" is the key's default value.
struct RegistryKey {
  std::string path;  // root name, "\", key path
  std::vector<std::pair<std::string, std::string>> values;
};

// What the store holds at most: a larger file is not read (it counts as unreadable and
// is never rewritten), a longer line fits no form, and a longer key path, value name or
// value data is not storable. The original product reads at most 4,096 UTF-16 units of
// a value.
inline constexpr std::size_t kMaxRegistryFileSize = 1 << 20;
inline constexpr std::size_t kMaxRegistryText = 16 << 10;
// A value line: both texts quoted with every character escaped, "=" between them.
inline constexpr std::size_t kMaxRegistryLine = 4 * kMaxRegistryText + 5;

// Parses the store's text. A key named by several sections is one key; of a value given
// more than once the last data wins. Lines that fit no form are skipped.
std::vector<RegistryKey> ParseRegistryText(const std::string& text);

// Whether a key path (root name, "\", key path) can be stored: it holds no control
// character and at most kMaxRegistryText bytes.
bool StorableKeyPath(const std::string& path);
// Whether a value name or value data can be stored: it holds no control character other
// than tab, line feed and carriage return (those three are written as escapes), and at
// most kMaxRegistryText bytes.
bool StorableText(const std::string& text);

// The store's text with `values` set under the key `path`: a value present is replaced
// where it stands, a new one follows the key's last value, a new key goes to the end.
// Every line the change does not concern (comments, empty keys, lines of other
// programs) stays as it was. nullopt when the path, a name or a value is not storable,
// or the text would grow past kMaxRegistryFileSize.
std::optional<std::string> SetRegistryValues(
    const std::string& text, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& values);
// The store's text without the value `name` of the key `path`; other lines stay.
std::string DeleteRegistryValue(const std::string& text, const std::string& path,
                                const std::string& name);

class RegistryStore {
 public:
  // $XDG_CONFIG_HOME/vellarena/registry.reg, as the environment names it now.
  static std::string DefaultPath();

  explicit RegistryStore(std::string path = DefaultPath());

  const std::string& path() const { return path_; }

  // A value, or nothing when the key or the value is absent or the store unreadable.
  std::optional<std::string> GetValue(RegistryRoot root, const std::string& key,
                                      const std::string& name) const;
  // Sets all `values` of one key in one replacement of the file: either all of them are
  // stored or, when the file cannot be written or a text is not storable, none.
  bool SetValues(RegistryRoot root, const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& values);
  bool SetValue(RegistryRoot root, const std::string& key, const std::string& name,
                const std::string& value);
  // True when the value is gone afterwards (also when it was never there).
  bool DeleteValue(RegistryRoot root, const std::string& key, const std::string& name);

 private:
  // Rewrites the file with the text `change` makes of the current one, under the lock;
  // false (nothing written) when `change` gives nullopt or the file cannot be replaced.
  template <typename Change>
  bool Update(Change change);

  std::string path_;
};

}  // namespace vellarena
