// Temporary folders for tests, removed with everything in them at the end of scope.
#pragma once

#include <filesystem>
#include <string>

namespace vellarena::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

// Points HOME and the XDG folders at a temporary folder for the scope's duration, so a
// test never touches the real desktop.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string saved_[6];
  bool had_[6] = {};
};

}  // namespace vellarena::testing
