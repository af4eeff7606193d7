// Refuses a second copy of the program: an exclusive lock held for the process's life.
#pragma once

#include <string>

namespace vellarena {

class SingleInstance {
 public:
  // Tries to take the lock named `name` (a GUID) in the user's runtime folder, or in
  // the temp folder when there is none.
  explicit SingleInstance(const std::string& name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // False when another process holds the lock.
  bool acquired() const { return acquired_; }

 private:
  int fd_ = -1;
  bool acquired_ = true;
};

inline constexpr char kSingleInstanceName[] = "{5D698D07-C0EC-4B81-A01B-6F4EFEA95B43}";

}  // namespace vellarena
