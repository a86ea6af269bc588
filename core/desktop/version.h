#pragma once

#include <string>

namespace kolvd {
// Set when the program is built; the app compares it with the shipped program's.
inline constexpr const char* kVersion = KOLV_VERSION_TEXT;

// The proxy engine's version, three numbers joined by dots; "?" while the
// engine wrapper is not linked in.
std::string engineVersion();
}  // namespace kolvd
