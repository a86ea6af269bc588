// Places that a root daemon relies on: a folder or program that another
// user could change (or swap for a link) would let that user act as root.
#pragma once

#include <string>

namespace kolvcore {

// A descriptor (O_PATH) of the place, or -1 and why not, naming the first
// place that fails: the place and every folder above it must belong to root
// or to this process's user, and no one else may write them (a sticky
// folder above is fine: others cannot move our entries in it). The path is
// walked one name at a time, each opened without following a link from the
// folder before; a link on the way is followed only when it is root's or
// ours, as it sits in a folder that passed, so no one else can swap it.
// Work on the place through the descriptor: its name may change meanwhile.
int openOwned(const std::string& path, std::string* why);

// "" when openOwned takes the place; else why not.
std::string othersCanChange(const std::string& path);

// The engine program to run: the one named, else "v2ray" beside this
// process's program, else on PATH; any candidate that others can change is
// passed over. error says why when none can be used.
std::string safeProgram(const std::string& path, std::string* error);

}  // namespace kolvcore
