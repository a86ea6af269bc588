#pragma once

namespace kolv::build {
// Written at build time from the project's version; the device identity and
// the user agent report them.
extern const char* const kVersion;  // "0.9.8"
extern const char* const kBuild;    // "30"
}  // namespace kolv::build
