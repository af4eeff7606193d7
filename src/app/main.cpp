// vellarena-setup: the installer's program.
#include "app/command_line.h"
#include "app/console_frontend.h"

int main(int argc, char** argv) {
  vellarena::SetArgumentList(argc, argv);
  return vellarena::RunConsole(vellarena::GetArgumentList());
}
