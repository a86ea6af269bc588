// Runs a helper program (systemctl, gsettings) and waits for it.
#pragma once

#include <string>
#include <vector>

#include "desktop/result.h"

namespace kolvd {

struct Ran {
  int status = -1;  // the exit code; -1 when it ended by a signal
  std::string out;  // its standard output, when asked for
};

// argv[0] is looked up on PATH when it has no slash. The child's standard
// error is ours; its standard input is /dev/null. Fails only when the program
// cannot be started.
Result<Ran> runProgram(const std::vector<std::string>& argv, bool captureOut);

// "systemctl start kolvd.service: exit status 1" for a run that did not end with 0.
Error ranError(const std::vector<std::string>& argv, const Result<Ran>& r);

}  // namespace kolvd
