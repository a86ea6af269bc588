// Small file helpers of the system side: whole reads and crash-safe writes.
#pragma once

#include <string>

#include "desktop/result.h"

namespace kolvd {

Result<std::string> readWhole(const std::string& path);

// Writes path + ".new" with the mode, syncs it, renames it over path and
// syncs the folder, so a crash leaves either the old file or the new one.
// The first error ends the write and the old file stays as it was. Without
// durable nothing is synced: a crash of the computer may then leave the old
// file (or, on some file systems, none), a crash of the daemon never does.
Error writeAtomic(const std::string& path, const std::string& text, unsigned mode, bool durable = true);

// Creates the folder and its missing parents with mode 0755.
Error makeFolders(const std::string& path);

// "open x: No such file or directory"
std::string sysError(const std::string& what, const std::string& path, int err);

}  // namespace kolvd
