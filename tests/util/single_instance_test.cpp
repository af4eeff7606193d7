#include "util/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/file_util.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

// Without a runtime folder the lock lies in the temp folder, which every user shares.
class SharedTempLock : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
  testing::ScopedEnv tmpdir_{"TMPDIR", temp_.path().c_str()};
  const std::string name_ = "{TEST-LOCK}";
  const fs::path ownPath_ = temp_ / (name_ + "-" + std::to_string(::geteuid()) + ".lock");
};

TEST_F(SharedTempLock, AnotherUsersLockDoesNotStopThisUser) {
  // Someone else holds the lock under the program's plain name.
  UniqueFd theirs(::open((temp_ / (name_ + ".lock")).c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(theirs.valid());
  ASSERT_EQ(::flock(theirs.get(), LOCK_EX | LOCK_NB), 0);
  SingleInstance first(name_);
  EXPECT_TRUE(first.acquired());
  SingleInstance second(name_);  // the same user's second copy is still refused
  EXPECT_FALSE(second.acquired());
}

TEST_F(SharedTempLock, APlantedLinkOrForeignFileIsNotUsed) {
  const fs::path target = temp_ / "target";
  fs::create_symlink(target, ownPath_);
  {
    SingleInstance instance(name_);
    EXPECT_TRUE(instance.acquired());
  }
  EXPECT_FALSE(fs::exists(target)) << "the lock was created through a link";

  // Someone else's file under this user's name: not locked, so it cannot block the run.
  fs::remove(ownPath_);
  testing::WriteFile(ownPath_, "");
  ASSERT_EQ(::chown(ownPath_.c_str(), 65534, 65534), 0);
  SingleInstance first(name_);
  EXPECT_TRUE(first.acquired());
  EXPECT_TRUE(SingleInstance(name_).acquired());
}

}  // namespace
}  // namespace vellarena
