/*
 * TempDir makes a unique folder under the system temporary folder and removes its whole tree when
 * destroyed. WriteFile and ReadFile move whole files as raw bytes. ScopedHome points six
 * environment variables at folders inside its own TempDir, then puts back their earlier values or
 * absence.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellarena::testing {
namespace {
const char* const kHomeVariables[6] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                       "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellarena-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, so `pattern` then holds the created path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedHome::ScopedHome() {
  const auto& h = dir_.path();
  const std::filesystem::path values[6] = {
      h, h / ".config", h / ".local/share", h / ".cache", h / "run", h / "tmp"};
  for (int i = 0; i < 6; ++i) {
    // had_ tells an unset variable from one set to an empty value, so the destructor can unset it
    // again.
    if (const char* old = std::getenv(kHomeVariables[i])) {
      had_[i] = true;
      saved_[i] = old;
    }
    std::filesystem::create_directories(values[i]);
    setenv(kHomeVariables[i], values[i].c_str(), 1);
  }
}

ScopedHome::~ScopedHome() {
  for (int i = 0; i < 6; ++i) {
    if (had_[i]) {
      setenv(kHomeVariables[i], saved_[i].c_str(), 1);
    } else {
      unsetenv(kHomeVariables[i]);
    }
  }
}

}  // namespace vellarena::testing
