// The interface archive linked into vellarena-setup, packed at build time from
// src/ui/archive/ by tools/ui-pack.
#pragma once

#include <cstddef>

namespace vellarena::ui {

extern const unsigned char kAppArchive[];
extern const std::size_t kAppArchiveSize;

}  // namespace vellarena::ui
