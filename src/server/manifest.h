// The installer manifest and patch list: the built-in documents used when a server does
// not answer, and the reading of one game-package record.
#pragma once

#include <cstdint>
#include <string>

#include "app/deployment.h"

namespace vellarena {

// The built-in installer manifest (compact JSON, members in byte order).
std::string BuiltInPlatformManifest(const Deployment& deployment);
// The built-in patch list with the records "1.0" and "2.0".
std::string BuiltInPatchList(const Deployment& deployment);

// The text after the last "/" of `url` (the whole URL when it has none).
std::string FileNameOfUrl(const std::string& url);

// A big-version text read as a decimal number; text that is not a number counts as 0.
double BigVersionNumber(const std::string& text);

}  // namespace vellarena
