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

// Parses the store's text. Lines that do not fit the format are skipped.
std::vector<RegistryKey> ParseRegistryText(const std::string& text);
std::string FormatRegistryText(const std::vector<RegistryKey>& keys);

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
  // stored or, when the file cannot be written, none.
  bool SetValues(RegistryRoot root, const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& values);
  bool SetValue(RegistryRoot root, const std::string& key, const std::string& name,
                const std::string& value);
  // True when the value is gone afterwards (also when it was never there).
  bool DeleteValue(RegistryRoot root, const std::string& key, const std::string& name);

 private:
  template <typename Change>
  bool Update(Change change);

  std::string path_;
};

}  // namespace vellarena
