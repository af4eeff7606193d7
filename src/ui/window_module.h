// Loading the WebKitGTK window view, which is a module of its own beside the program.
#pragma once

#include <string>

#include "ui/webkit_view.h"

namespace vellarena::ui {

// The window module from the program's own folder (never a search path), loaded once and
// kept for the process's life (GTK cannot be unloaded). Nothing, with the loader's reason
// in `error`, when it is missing or unusable.
const WindowModuleApi* LoadWindowModule(std::string* error);

}  // namespace vellarena::ui
