/*
 * Keeps registry-style keys and values in a text file of section lines such as
 * "[HKEY_CURRENT_USER\Software\X]" followed by value lines such as "name"="text" or @="text".
 * Reading splits the text into lines, classifies each with ReadLine, and builds keys whose paths
 * and value names match regardless of ASCII case. Edits work on the raw lines, so comments and
 * lines of unknown form survive a rewrite. RegistryStore adds the file handling: GetValue parses
 * the whole file on each call, and every change goes through Update, which holds an exclusive lock
 * on a sibling ".lock" file while it reads, changes and atomically rewrites the store.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "system/registry_store.h"
#include "util/file_util.h"
#include "util/xdg_dirs.h"

namespace vellarena {
namespace {

// Folds only ASCII A-Z, so "Software" equals "SOFTWARE", but bytes outside that range (including
// UTF-8 letters) must match exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Adding 32 maps 'A' (65) to 'a' (97).
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Trims backslashes at both ends of the key before joining, so kCurrentUser with "\Software\X\"
// gives "HKEY_CURRENT_USER\Software\X"; an empty key gives the root name plus a trailing
// backslash.
std::string KeyPath(RegistryRoot root, std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  while (!key.empty() && key.front() == '\\') key.erase(0, 1);
  return std::string(RegistryRootName(root)) + "\\" + key;
}

// Returns the first case-insensitive match; the pointer is into the vector and stops being valid
// once the vector grows.
RegistryKey* FindKey(std::vector<RegistryKey>& keys, const std::string& path) {
  for (auto& key : keys) {
    if (SameName(key.path, path)) return &key;
  }
  return nullptr;
}

// The cast keeps UTF-8 bytes (0x80 and above), which are negative as plain char, from counting as
// control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Escapes exactly the five characters Unquote recognises, so a quoted text never holds a raw line
// break that would split its line; other control characters are refused earlier by StorableText.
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
// A backslash starts an escape only before one of the five escaped characters; any
// other backslash is itself (other programs write paths such as "C:\Program Files").
std::optional<std::string> Unquote(const std::string& line, size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    // A backslash that ends the line is kept as itself, and the loop then ends without a closing
    // quote.
    if (c == '\\' && pos + 1 < line.size()) {
      const char next = line[pos + 1];
      const char* escaped = next == 'n'    ? "\n"
                            : next == 'r'  ? "\r"
                            : next == 't'  ? "\t"
                            : next == '\\' ? "\\"
                            : next == '"'  ? "\""
                                           : nullptr;
      if (escaped) {
        out += *escaped;
        ++pos;
        continue;
      }
    }
    out += c;
  }
  return std::nullopt;  // no closing quote
}

void SkipBlanks(const std::string& line, size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
}

// One line of the store as read: a section opening a key, a value, or anything else
// (comments, blank lines, lines of other forms), which is kept but means nothing.
struct Line {
  // Defaults to kOther, so each "return {}" in ReadLine yields a line that is kept but ignored.
  enum Kind { kOther, kSection, kValue } kind = kOther;
  std::string path;  // kSection
  std::string name;  // kValue
  std::string value;
};

// Takes a raw line (possibly ending in "\r") and yields a section, a value, or kOther for anything
// malformed, over-long, blank or commented.
Line ReadLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxRegistryLine) return {};
  size_t pos = 0;
  SkipBlanks(line, pos);
  if (pos >= line.size() || line[pos] == ';' || line[pos] == '#') return {};
  if (line[pos] == '[') {
    const size_t close = line.rfind(']');
    // Rejects "[]" and a line whose last ']' comes before its '['; a path is everything between
    // '[' and the last ']', so "[a]b]" gives "a]b".
    if (close == std::string::npos || close <= pos + 1) return {};
    return {Line::kSection, line.substr(pos + 1, close - pos - 1)};
  }
  std::optional<std::string> name;
  if (line[pos] == '@') {
    // '@' is the default value, the one with an empty name; ValueLine writes an empty name back as
    // '@'.
    name = "";
    ++pos;
  } else {
    name = Unquote(line, pos);
  }
  SkipBlanks(line, pos);
  if (!name || pos >= line.size() || line[pos] != '=') return {};
  ++pos;
  SkipBlanks(line, pos);
  std::optional<std::string> value = Unquote(line, pos);
  SkipBlanks(line, pos);
  // Anything but blanks after the value, e.g. "a"="b" ; note, makes the whole line kOther.
  if (!value || pos != line.size()) return {};
  return {Line::kValue, {}, std::move(*name), std::move(*value)};
}

// The text's lines without their "\n" (a "\r" before it stays part of the line).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string ValueLine(const std::string& name, const std::string& value) {
  return (name.empty() ? std::string("@") : Quote(name)) + "=" + Quote(value);
}

// Every line read, each with the index of the section it belongs to (npos before the
// first section).
struct ReadLines {
  // One Line per raw line, in the same order, so indices match the raw vector.
  std::vector<Line> lines;
  // For a section line this is its own index.
  std::vector<size_t> section;
};

ReadLines ReadAll(const std::vector<std::string>& raw) {
  ReadLines read;
  size_t section = std::string::npos;
  for (size_t i = 0; i < raw.size(); ++i) {
    read.lines.push_back(ReadLine(raw[i]));
    if (read.lines.back().kind == Line::kSection) section = i;
    read.section.push_back(section);
  }
  return read;
}

// Whether line `i` is a value `name` (any name when empty optional) of the key `path`.
bool IsValueOf(const ReadLines& read, size_t i, const std::string& path, const std::string& name) {
  const size_t section = read.section[i];
  return read.lines[i].kind == Line::kValue && section != std::string::npos &&
         SameName(read.lines[section].path, path) && SameName(read.lines[i].name, name);
}

}  // namespace

const char* RegistryRootName(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Values before the first section are dropped; a repeated section header adds to the same key, and
// a repeated value name overwrites the earlier value in its original position, so the last one
// read wins.
std::vector<RegistryKey> ParseRegistryText(const std::string& text) {
  std::vector<RegistryKey> keys;
  RegistryKey* current = nullptr;
  for (const std::string& raw : SplitLines(text)) {
    Line line = ReadLine(raw);
    if (line.kind == Line::kSection) {
      current = FindKey(keys, line.path);
      // emplace_back may move the vector's elements, so only this freshly taken pointer is used
      // from here on.
      if (!current) current = &keys.emplace_back(RegistryKey{line.path, {}});
    } else if (line.kind == Line::kValue && current) {
      bool replaced = false;
      for (auto& [n, v] : current->values) {
        if (SameName(n, line.name)) {
          v = line.value;
          replaced = true;
        }
      }
      if (!replaced) current->values.emplace_back(std::move(line.name), std::move(line.value));
    }
  }
  return keys;
}

// Control characters, line breaks included, would break the section line the path is written into.
bool StorableKeyPath(const std::string& path) {
  return !path.empty() && path.size() <= kMaxRegistryText &&
         std::none_of(path.begin(), path.end(), IsControl);
}

// Tab, newline and carriage return are allowed because Quote escapes them.
bool StorableText(const std::string& text) {
  return text.size() <= kMaxRegistryText && std::none_of(text.begin(), text.end(), [](char c) {
           return IsControl(c) && c != '\t' && c != '\n' && c != '\r';
         });
}

// Every pair is checked before any line changes, so bad input leaves nothing half applied. Each
// value replaces every existing line for its name in this key; otherwise it goes after the key's
// last section or value line, or a new section is appended. Example: for "[K]" then "x"="1",
// setting y inserts "y"="2" after the "x" line.
std::optional<std::string> SetRegistryValues(
    const std::string& text, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& values) {
  if (!StorableKeyPath(path)) return std::nullopt;
  for (const auto& [name, value] : values) {
    if (!StorableText(name) || !StorableText(value)) return std::nullopt;
  }
  std::vector<std::string> raw = SplitLines(text);
  // Gives a new store its header comment and keeps raw.back() below valid.
  if (raw.empty())
    raw.push_back("; vellarena registry store, UTF-8. Format: README, \"Registry store\".");
  for (const auto& [name, value] : values) {
    // Re-read for each pair because the previous insertion shifted line indices.
    const ReadLines read = ReadAll(raw);
    bool replaced = false;
    size_t insertAfter = std::string::npos;  // the key's last section or value line
    for (size_t i = 0; i < raw.size(); ++i) {
      if (IsValueOf(read, i, path, name)) {
        raw[i] = ValueLine(name, value);
        replaced = true;
      }
      const size_t section = read.section[i];
      // Comments and blank lines inside the section do not move the insertion point, so the new
      // value lands before trailing comments and the blank line that separates sections.
      if (section != std::string::npos && SameName(read.lines[section].path, path) &&
          read.lines[i].kind != Line::kOther) {
        insertAfter = i;
      }
    }
    if (replaced) continue;
    if (insertAfter != std::string::npos) {
      raw.insert(raw.begin() + static_cast<ptrdiff_t>(insertAfter) + 1, ValueLine(name, value));
    } else {
      // Separates the new section from the previous text by exactly one blank line.
      if (!raw.back().empty()) raw.emplace_back();
      raw.push_back("[" + path + "]");
      raw.push_back(ValueLine(name, value));
    }
  }
  std::string changed = JoinLines(raw);
  // Checked after joining so the store never grows past what reading accepts.
  if (changed.size() > kMaxRegistryFileSize) return std::nullopt;
  return changed;
}

// Drops every matching value line in every section of the key; the section line stays, leaving an
// empty key. The result always ends in a newline.
std::string DeleteRegistryValue(const std::string& text, const std::string& path,
                                const std::string& name) {
  const std::vector<std::string> raw = SplitLines(text);
  const ReadLines read = ReadAll(raw);
  std::vector<std::string> kept;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!IsValueOf(read, i, path, name)) kept.push_back(raw[i]);
  }
  return JoinLines(kept);
}

std::string RegistryStore::DefaultPath() { return XdgConfigHome() + "/vellarena/registry.reg"; }

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {}

// Nothing for an unreadable or missing file, a missing key or a missing name.
std::optional<std::string> RegistryStore::GetValue(RegistryRoot root, const std::string& key,
                                                   const std::string& name) const {
  // Writers replace the file by renaming, so reading needs no lock.
  const std::optional<std::string> text = ReadBoundedFile(path_, kMaxRegistryFileSize, true);
  if (!text) return std::nullopt;
  std::vector<RegistryKey> keys = ParseRegistryText(*text);
  const RegistryKey* found = FindKey(keys, KeyPath(root, key));
  if (!found) return std::nullopt;
  for (const auto& [n, v] : found->values) {
    if (SameName(n, name)) return v;
  }
  return std::nullopt;
}

// Runs `change` on the current text under the lock; a missing file counts as empty text, and
// `change` returning nothing aborts without writing. The lock is held until `lock` is closed on
// return, so the write happens inside it.
template <typename Change>
bool RegistryStore::Update(Change change) {
  const std::filesystem::path file(path_);
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
  }
  // The lock lives in its own file because the store itself is replaced by rename, and a lock on
  // the old file would not cover its replacement.
  UniqueFd lock(::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return false;
  int rc;
  // A signal can interrupt the wait; only that case is retried.
  while ((rc = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  std::string text;
  if (std::optional<std::string> current = ReadBoundedFile(path_, kMaxRegistryFileSize, true)) {
    text = std::move(*current);
  } else if (std::filesystem::exists(file, ec) || ec) {
    return false;  // present but unreadable: rewriting it would lose its content
  }
  const std::optional<std::string> changed = change(text);
  return changed && WriteFileAtomically(path_, *changed, 0600);
}

// All pairs go through one locked update and one write.
bool RegistryStore::SetValues(RegistryRoot root, const std::string& key,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  const std::string path = KeyPath(root, key);
  return Update([&](const std::string& text) { return SetRegistryValues(text, path, values); });
}

bool RegistryStore::SetValue(RegistryRoot root, const std::string& key, const std::string& name,
                             const std::string& value) {
  return SetValues(root, key, {{name, value}});
}

bool RegistryStore::DeleteValue(RegistryRoot root, const std::string& key,
                                const std::string& name) {
  // An absent value needs no lock or write; the check reads without the lock, and the locked edit
  // removes only lines still present then.
  if (!GetValue(root, key, name)) return true;
  const std::string path = KeyPath(root, key);
  return Update([&](const std::string& text) -> std::optional<std::string> {
    return DeleteRegistryValue(text, path, name);
  });
}

}  // namespace vellarena
