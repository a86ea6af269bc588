// Pieces shared by the tunnel operation tests and their benchmark: the
// configuration the app writes for proxy mode, state events, the people's
// settings records, and kolvd clients that run as another user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "support.h"

namespace opstest {

// Exactly what the daemon writes to ProxyOverride.
inline constexpr const char* kBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

inline constexpr const char* kOtherPerson =
    "the tunnel was brought up by another person at this computer";

// A proxy-mode configuration as the app writes it: one "mixed" inbound
// "proxy-in" and the outbound to a VMess location on 127.0.0.1:locationPort.
std::string proxyConfig(int locationPort);

// The SID the daemon gives a client of this uid.
std::string sidOf(uid_t uid);

// One state event or status record.
struct Event {
  std::string state, mode;
  std::optional<std::string> error;
  int64_t since = 0;
  bool ending = false;
};
std::optional<Event> eventOf(const std::string& line);

// A subscriber on the control socket; the first event is the current state.
class Watcher {
 public:
  explicit Watcher(const std::string& socket);
  bool ok() const { return client_.ok(); }
  // The next event; nullopt when the stream ended (or after a bound).
  std::optional<Event> next();

 private:
  kolvtest::Client client_;
};

// A settings record as its values: name → the value's JSON text. nullopt
// when there is no record at all.
using Values = std::map<std::string, std::string>;
std::optional<Values> record(const std::string& users, const std::string& sid);
std::string recordFile(const std::string& users, const std::string& sid);

// kolvd's own daemon: "run" on tmp/run/kolvd.sock with data in tmp/data and the
// log on standard error; nullptr when it did not start listening. A log
// line with seenBefore, when given, must come before the daemon listens.
std::unique_ptr<kolvtest::Daemon> startDaemon(const kolvtest::TempDir& tmp,
                                              const std::vector<std::string>& env,
                                              const std::string& seenBefore = "",
                                              const std::string& program = "");

// kolvd run as the user uid (group uid, no supplementary groups).
kolvtest::Ran runAs(uid_t uid, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {});

// The living direct children of a process.
using enginetest::childrenOf;
// The engines (v2ray) among them; the engine child's other child is its guard.
std::vector<pid_t> enginesUnder(pid_t pid);
std::string commandOf(pid_t pid);
// VmRSS of a process in KiB (0 when unknown).
long rssKb(pid_t pid);

}  // namespace opstest
