// version.h: the program's version text, from the build's own version (PONDREL_VERSION)
// (major.minor.patch, the fourth part 0). Kind 1 gives "a", 2 "a.b", 3 "a.b.c", any other kind
// "a.b.c.d". A version that cannot be read gives "0", "0.0", "0.0.0" or "0.0.0.0".
#pragma once

#include <string>

namespace pondrel {

std::string GetVersionText(int kind);

// The same from a given version text ("1.2.6"; missing or malformed parts count as absent, so
// the whole text falls back to the default). For tests and for GetVersionText itself.
std::string VersionText(const std::string& version, int kind);

}  // namespace pondrel
