// The user's folders as the XDG Base Directory rules name them.
#pragma once

#include <string>

namespace vellarena {

// $HOME, else the password database's home folder, else "/".
std::string HomeFolder();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string XdgConfigHome();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string XdgDataHome();

}  // namespace vellarena
