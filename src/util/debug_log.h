// Diagnostics for developers: written to stderr only when VELLARENA_DEBUG is set.
// Never pass a secret (token, key) to it.
#pragma once

#include <string_view>

namespace vellarena {

void DebugLog(std::string_view message);

}  // namespace vellarena
