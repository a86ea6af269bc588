// The daemon's only contact with the proxy engine. The engine is a program
// of its own (v2ray); these calls run it as a child of this process, put our
// mixed-proxy front before it and translate what it lacks (adapt.h).
//
// Errors are texts; an empty text means none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kolvcore {

// Loads the configuration, starts the engine and returns once it carries
// traffic (it said it started, and our fronts accept), or with the engine's
// own error text. "already running" while an engine of this process runs.
// A "tun" inbound also brings the whole-computer tunnel up in this process,
// once the engine listens; Stop takes it down, and the device goes with this
// process when it dies (tun_linux.h). Its server names are looked up before
// the engine starts and given to it as addresses; a name that does not
// resolve fails the start.
// tunFd: a TUN descriptor for the engine (negative for none; the engine
// takes none); memoryMiB: a soft memory limit for the engine (0 or less for
// none).
std::string Start(std::string_view config, int64_t tunFd, int64_t memoryMiB);

// The tunnel's own person: the fronts of the next Start serve that user's
// connections as the person's and bound every other account's (front.h).
// Until set: this process's own user.
void SetPerson(uid_t uid);

// Starts the engine program ahead of Start, so that its own start-up runs
// while the caller still reads its configuration. Stop ends it unused.
void Warm();

// Ends the running engine (asked politely, killed after a bound) and returns
// once it has ended; nothing when none runs.
std::string Stop();

// Builds an engine instance from the configuration without starting it,
// after the same translation as Start; the first problem found.
std::string Check(std::string_view config);

// The engine's three version numbers joined by dots ("4.34.0"); "" when the
// engine cannot be asked. Learnt once.
std::string Version();

struct PingResult {
  std::string results;  // a JSON array of integers, one per outbound
  std::string error;
};

// Measures each outbound of the JSON array: the best of three HEAD round
// trips to url in ms, -1 when none came back within timeout seconds. At most
// workers outbounds are probed at once; one Ping runs at a time.
// Whatever is asked, a probe waits at most kPingMaxTimeout seconds, at most
// kPingMaxWorkers probes run at once, and the call ends kPingCallBound
// seconds after it began, the outbounds not measured by then giving -1: so
// a caller that waits behind another Ping waits a bounded time.
inline constexpr int64_t kPingMaxTimeout = 30;
inline constexpr int64_t kPingMaxWorkers = 32;
inline constexpr int64_t kPingCallBound = 30;
PingResult Ping(std::string_view outbounds, int64_t timeout, std::string_view url, int64_t workers);

// Where the engine's own log lines go (each without its line end). Default:
// this process's standard error.
void SetLog(std::function<void(std::string_view line)> sink);

// Called in Start just before a whole-computer capture begins to come up
// (after the names are looked up and the engine runs): before it nothing of
// the tunnel is in the system.
void SetOnCapture(std::function<void()> onCapture);

// Called, from a thread of the engine watch, when the running engine ends
// without Stop; why is its exit state.
void SetOnEnd(std::function<void(const std::string& why)> onEnd);

// The engine program: set here, else the KOLV_ENGINE environment value, else
// "v2ray" beside this process's program, else "v2ray" on PATH.
void SetEngine(std::string path);
std::string Engine();

}  // namespace kolvcore
