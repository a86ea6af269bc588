// Stand-in while the engine wrapper is not part of the daemon.
#include "desktop/version.h"

namespace kolvd {
std::string engineVersion() { return "?"; }
}  // namespace kolvd
