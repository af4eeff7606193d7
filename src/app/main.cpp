// vellarena-setup: the installer's program.
#include <algorithm>

#include "app/console_frontend.h"
#include "app/program_folder.h"
#include "config/command_line.h"
#include "ui/app_archive.h"
#include "ui/ui_frontend.h"
#include "ui/window_module.h"

int main(int argc, char** argv) {
  vellarena::SetArgumentList(argc, argv);
  // From here on relative paths (the helper program, the SDK library) resolve against the
  // program's folder; the command line's own paths were made absolute before.
  vellarena::EnterProgramFolder();
  const auto& arguments = vellarena::GetArgumentList();
  // Unattended runs and help use the console; everything else opens the window.
  const bool console = std::any_of(arguments.begin() + 1, arguments.end(), [](const auto& a) {
    return a == "--unattended" || a == "--help" || a == "-h";
  });
  if (console) return vellarena::RunConsole(arguments);
  using vellarena::ui::LoadWindowModule;
  return vellarena::ui::RunUi(
      arguments, {{vellarena::ui::kAppArchive, vellarena::ui::kAppArchiveSize},
                  [](std::string* reason) -> std::unique_ptr<vellarena::ui::IUiEngine> {
                    const auto* module = LoadWindowModule(reason);
                    return module ? module->createEngine() : nullptr;
                  },
                  [](std::string& url) {
                    const auto* module = LoadWindowModule(nullptr);
                    return module && module->pickFolder(url);
                  }});
}
