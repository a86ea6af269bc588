// Runs the system's network tools (ip, nft) for the TUN layer.
#pragma once

#include <string>
#include <vector>

namespace kolvcore::tun::detail {

struct Ran {
  int status = -1;   // exit code; -1 when the tool could not be run
  std::string out;   // standard output
  std::string err;   // standard error, or why the tool could not be run
  bool ok() const { return status == 0; }
  // The error output as one line, for error texts.
  std::string why() const;
};

// tool is a bare name ("ip", "nft"), found in the system folders only so a
// caller's PATH cannot swap it; argv holds the arguments after the name; input
// goes to its standard input. No shell is involved.
Ran run(const std::string& tool, const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace kolvcore::tun::detail
