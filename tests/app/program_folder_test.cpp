/*
 * Checks that AbsoluteArgumentPaths makes relative values of the setup and folder options absolute
 * against a start folder. It covers the separate-value, "=" and attached short forms, and leaves
 * alone a program name found on PATH, other options and their values, empty or missing values, and
 * everything after "--".
 */
#include "app/program_folder.h"

#include <gtest/gtest.h>

namespace vellarena {
namespace {

using Args = std::vector<std::string>;

TEST(ProgramFolder, RelativeArgumentPathsBecomeAbsolute) {
  struct Case {
    Args args;
    Args want;
  };
  const Case cases[] = {
      {{"./bin/vellarena-setup"}, {"/start/bin/vellarena-setup"}},
      // Found on PATH: no folder to keep.
      {{"vellarena-setup"}, {"vellarena-setup"}},
      {{"/opt/v/vellarena-setup", "--setup", "dl/vellarena_setup@1001.exe"},
       {"/opt/v/vellarena-setup", "--setup", "/start/dl/vellarena_setup@1001.exe"}},
      {{"p", "--setup=../x@1.exe", "-s", "y@2.exe", "-sz@3.exe"},
       {"p", "--setup=/x@1.exe", "-s", "/start/y@2.exe", "-s/start/z@3.exe"}},
      {{"p", "--dir", "games/v", "--dir=/abs"}, {"p", "--dir", "/start/games/v", "--dir=/abs"}},
      // Other options and their values stay; a value-less last option stays absent.
      {{"p", "--channel", "dir", "--api", "https://h/a", "--dir"},
       {"p", "--channel", "dir", "--api", "https://h/a", "--dir"}},
      {{"p", "--dir="}, {"p", "--dir="}},
      {{"p", "--", "--dir", "x"}, {"p", "--", "--dir", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(AbsoluteArgumentPaths(c.args, "/start"), c.want);
  }
}

}  // namespace
}  // namespace vellarena
