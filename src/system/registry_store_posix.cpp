#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "system/registry_store.h"
#include "util/file_util.h"
#include "util/xdg_dirs.h"

namespace vellarena {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string KeyPath(RegistryRoot root, std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  while (!key.empty() && key.front() == '\\') key.erase(0, 1);
  return std::string(RegistryRootName(root)) + "\\" + key;
}

RegistryKey* FindKey(std::vector<RegistryKey>& keys, const std::string& path) {
  for (auto& key : keys) {
    if (SameName(key.path, path)) return &key;
  }
  return nullptr;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the closing quote.
std::optional<std::string> Unquote(const std::string& line, size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\' && pos + 1 < line.size()) {
      c = line[++pos];
      if (c == 'n')
        c = '\n';
      else if (c == 'r')
        c = '\r';
      else if (c == 't')
        c = '\t';
    }
    out += c;
  }
  return std::nullopt;  // no closing quote
}

void SkipBlanks(const std::string& line, size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
}

}  // namespace

const char* RegistryRootName(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::vector<RegistryKey> ParseRegistryText(const std::string& text) {
  std::vector<RegistryKey> keys;
  RegistryKey* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t pos = 0;
    SkipBlanks(line, pos);
    if (pos >= line.size() || line[pos] == ';' || line[pos] == '#') continue;
    if (line[pos] == '[') {
      const size_t close = line.rfind(']');
      current = nullptr;
      if (close == std::string::npos || close <= pos + 1) continue;
      const std::string path = line.substr(pos + 1, close - pos - 1);
      current = FindKey(keys, path);
      if (!current) current = &keys.emplace_back(RegistryKey{path, {}});
      continue;
    }
    if (!current) continue;
    std::optional<std::string> name;
    if (line[pos] == '@') {
      name = "";
      ++pos;
    } else {
      name = Unquote(line, pos);
    }
    SkipBlanks(line, pos);
    if (!name || pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    SkipBlanks(line, pos);
    std::optional<std::string> value = Unquote(line, pos);
    SkipBlanks(line, pos);
    if (!value || pos != line.size()) continue;
    bool replaced = false;
    for (auto& [n, v] : current->values) {
      if (SameName(n, *name)) {
        v = *value;
        replaced = true;
      }
    }
    if (!replaced) current->values.emplace_back(*name, *value);
  }
  return keys;
}

std::string FormatRegistryText(const std::vector<RegistryKey>& keys) {
  std::string text = "; vellarena registry store, UTF-8. Format: README, \"Registry store\".\n";
  for (const auto& key : keys) {
    if (key.values.empty()) continue;
    text += "\n[" + key.path + "]\n";
    for (const auto& [name, value] : key.values) {
      text += (name.empty() ? std::string("@") : Quote(name)) + "=" + Quote(value) + "\n";
    }
  }
  return text;
}

std::string RegistryStore::DefaultPath() { return XdgConfigHome() + "/vellarena/registry.reg"; }

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {}

std::optional<std::string> RegistryStore::GetValue(RegistryRoot root, const std::string& key,
                                                   const std::string& name) const {
  // Writers replace the file by renaming, so reading needs no lock.
  const std::optional<std::string> text = ReadFileText(path_);
  if (!text) return std::nullopt;
  std::vector<RegistryKey> keys = ParseRegistryText(*text);
  const RegistryKey* found = FindKey(keys, KeyPath(root, key));
  if (!found) return std::nullopt;
  for (const auto& [n, v] : found->values) {
    if (SameName(n, name)) return v;
  }
  return std::nullopt;
}

template <typename Change>
bool RegistryStore::Update(Change change) {
  const std::filesystem::path file(path_);
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
  }
  UniqueFd lock(::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return false;
  int rc;
  while ((rc = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  std::vector<RegistryKey> keys;
  if (std::optional<std::string> text = ReadFileText(path_)) {
    keys = ParseRegistryText(*text);
  } else if (std::filesystem::exists(file, ec) || ec) {
    return false;  // present but unreadable: rewriting it would lose its content
  }
  change(keys);
  return WriteFileAtomically(path_, FormatRegistryText(keys), 0600);
}

bool RegistryStore::SetValues(RegistryRoot root, const std::string& key,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  return Update([&](std::vector<RegistryKey>& keys) {
    const std::string path = KeyPath(root, key);
    RegistryKey* target = FindKey(keys, path);
    if (!target) target = &keys.emplace_back(RegistryKey{path, {}});
    for (const auto& [name, value] : values) {
      bool replaced = false;
      for (auto& [n, v] : target->values) {
        if (SameName(n, name)) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) target->values.emplace_back(name, value);
    }
  });
}

bool RegistryStore::SetValue(RegistryRoot root, const std::string& key, const std::string& name,
                             const std::string& value) {
  return SetValues(root, key, {{name, value}});
}

bool RegistryStore::DeleteValue(RegistryRoot root, const std::string& key,
                                const std::string& name) {
  if (!GetValue(root, key, name)) return true;
  return Update([&](std::vector<RegistryKey>& keys) {
    if (RegistryKey* target = FindKey(keys, KeyPath(root, key))) {
      std::erase_if(target->values, [&](const auto& value) { return SameName(value.first, name); });
    }
  });
}

}  // namespace vellarena
