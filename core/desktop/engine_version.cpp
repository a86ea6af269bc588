/*
 * Reports the engine core's version, or "?" when it is empty.
 */
#include "desktop/version.h"
#include "kolvcore/core.h"

namespace kolvd {
std::string engineVersion() {
  std::string v = kolvcore::Version();
  return v.empty() ? "?" : v;
}
}  // namespace kolvd
