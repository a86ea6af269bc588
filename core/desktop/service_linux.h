// kolvd under the service manager (systemd): installing and removing its
// unit, and running the daemon as that unit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/daemon.h"
#include "desktop/result.h"

namespace kolvd {

struct ServiceSetup {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // A folder that is there while systemd runs as the service manager.
  std::string managerDir = "/run/systemd/system";
  std::string program;  // the daemon's program file; "" is the running one
  // At uninstall: removes what a whole-computer tunnel put into the system
  // and gives what stays (empty when nothing does); the real clean-up when unset.
  std::function<std::vector<std::string>()> clearTunnel;
};

// `install` or `uninstall`: an error or none. `install` needs systemd and a
// program that only root can change. `uninstall` also clears what a crashed
// whole-computer tunnel left (routes, rules, the firewall table), with
// systemd or without it (then it says there is no service to remove); what
// stays is logged on standard error and does not fail it.
Error service(const std::string& word, const ServiceSetup& setup = {});

// The unit text for the program path, for the systemd of that version
// (RestartSteps and RestartMaxDelaySec came with systemd 254). Fails on a
// path that cannot stand in a unit file.
Result<std::string> unitText(const std::string& program, int systemdVersion);

// `service`: runs the daemon's start function as a systemd notify service:
// READY=1 once it has started, STOPPING=1 at SIGTERM (or SIGINT), then the
// stop function. 1 when not started by the service manager ($NOTIFY_SOCKET
// unset) or when the start fails, else 0.
int runService(const StartFn& start);

}  // namespace kolvd
