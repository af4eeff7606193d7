// vellarena-setup: the installer's program.
#include <iostream>

#include "app/command_line.h"

int main(int argc, char** argv) {
  vellarena::SetArgumentList(argc, argv);
  cxxopts::Options options = vellarena::MakeOptionTable();
  options.add_options()("h,help", "show this help");
  auto result = options.parse(argc, argv);
  if (result.count("help")) {
    std::cout << options.help() << std::endl;
    return 0;
  }
  std::cout << options.help() << std::endl;
  return 0;
}
