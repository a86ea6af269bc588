// Places that a root daemon relies on: a folder or program that another
// user could change (or swap for a link) would let that user act as root.
#pragma once

#include <string>

namespace kolvcore {

// "" when the place, after its links are resolved, and every folder above it
// belong to root or to this process's user and no one else can write them (a
// sticky folder above is fine: others cannot move our entries in it); else
// why not, naming the first place that fails.
std::string othersCanChange(const std::string& path);

// The engine program to run: the one named, else "v2ray" beside this
// process's program, else on PATH; any candidate that others can change is
// passed over. error says why when none can be used.
std::string safeProgram(const std::string& path, std::string* error);

}  // namespace kolvcore
