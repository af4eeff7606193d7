// The SDK library is loaded only from a place nobody else can change.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/orbit_download.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

TEST(SdkLibrary, LoadedOnlyWhereNobodyElseCanWrite) {
  testing::TempDir dir;
  for (const char* name : {"own", "shared"}) {
    fs::create_directories(dir / name);
    fs::copy_file(ORBIT_SDK_PATH, dir / name / "libOrbitSdk.so");
  }
  fs::permissions(dir / "own", fs::perms(0755));
  fs::permissions(dir / "shared", fs::perms(01777));
  EXPECT_NE(LoadOrbitSdk((dir / "own" / "libOrbitSdk.so").string()), nullptr);
  EXPECT_EQ(LoadOrbitSdk((dir / "shared" / "libOrbitSdk.so").string()), nullptr);
}

}  // namespace
}  // namespace vellarena
