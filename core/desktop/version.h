#pragma once

namespace kolvd {
// Set when the program is built; the app compares it with the shipped program's.
inline constexpr const char* kVersion = KOLV_VERSION_TEXT;
}  // namespace kolvd
