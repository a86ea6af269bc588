// The daemon's start and stop, console mode and the start-up self-test.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "desktop/result.h"

namespace kolvd {

using StopFn = std::function<void()>;
using StartFn = std::function<Result<StopFn>()>;

// Claims the data folder, opens the log, listens and serves; the stop
// function ends the tunnel, closes the listener and logs "kolvd ends".
// program is the kolvd whose `core` word runs the engine children: never
// simply the running program, which in a test is the test binary (whose
// copies would each start a daemon and a spare of their own).
Result<StopFn> daemon(const std::string& socket, const std::string& dir, const std::string& log,
                      const std::string& program);

// The kolvd beside the running program, as the product installs it: for
// kolvd itself its own file.
Result<std::string> kolvdBeside();

// Console mode: start, wait for SIGINT or SIGTERM, stop. Gives the exit code.
int untilSignal(const StartFn& start);

// Up to three attempts at one hello on the daemon's own socket; failures
// are logged and change nothing. Once stopping is set, a failure is the
// stop's doing: the attempts end without a line.
void askItself(const std::string& socket, const std::atomic<bool>* stopping = nullptr);
Error askOnce(const std::string& socket);

}  // namespace kolvd
