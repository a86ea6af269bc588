// The daemon's side of the computer outside the engine: the person's proxy
// settings with their crash restore, and the network reports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/peer.h"
#include "desktop/result.h"

namespace kolvd {

struct NetworkInfo {
  std::string type;  // "wired", "wifi", "other", "none", or "" when unknown
  std::string name;  // the adapter's friendly name
};

class System {
 public:
  virtual ~System() = default;
  // The friendly name of a foreign VPN adapter carrying the default route, or "".
  virtual std::string foreign() = 0;
  virtual NetworkInfo network() = 0;
  // Saves the person's proxy settings and points them at 127.0.0.1:port.
  virtual Error proxyUp(int port, const Peer& peer) = 0;
  // What proxyUp would refuse at once for this person (no such user, no
  // login session), so that a start it would fail runs no engine.
  virtual Error proxyMay(const Peer&) { return {}; }
  // The slow half of proxyUp ahead of it, while the engine child starts:
  // saves (and syncs) the person's settings when nothing is saved yet and
  // writes their record for the port beside it, changing nothing. True when
  // it saved; what fails is left for proxyUp, which meets it again.
  virtual bool proxySave(int, const Peer&) { return false; }
  // Drops what proxySave did for the person when proxyUp never came.
  virtual void proxyUnsave(const Peer&) {}
  // Puts back saved proxy settings, if any; logs its own problems.
  virtual void recover() = 0;
  virtual void restore() = 0;
  // restore for a stop that should not wait for the disk: the values are
  // back at once, the sync follows on a thread of its own, and the leftover
  // goes only once the values are on disk. A proxy start of the same person
  // before then keeps that leftover, as it would one kept from before.
  virtual void restoreSoon() { restore(); }
  virtual Error tunUp() = 0;
  // Removes what the whole-computer mode left in the system after its engine
  // child ended, however it ended; safe when nothing is there.
  virtual void tunDown() = 0;
};

// Where the system side of this machine reads and keeps things.
struct SystemSetup {
  std::string dir;      // the data folder: leftover.json
  std::string users;    // the people's settings records (root-owned, readable by all)
  std::string runUser;  // a user has a login session while <runUser>/<uid> exists
  std::string proc = "/proc";
  std::string sys = "/sys";
  bool netlink = true;  // ask the kernel for the route to the internet, not only the main table
  // For tests: asked before a put-back record is written ("write") and
  // before it is synced ("sync"); an errno it gives fails that step as the
  // disk would. Unset in the daemon.
  std::function<int(std::string_view step)> fault;

  // The defaults for a data folder: the records beside it in "<dir>-users",
  // and the roots from KOLV_USERS_DIR, KOLV_RUN_USER_ROOT, KOLV_PROC_ROOT and
  // KOLV_SYS_ROOT when set (netlink only with the real /proc).
  static SystemSetup defaults(const std::string& dir);
};

// The system side for this machine, keeping its files in the data folder.
std::unique_ptr<System> newSystem(const std::string& dir);
std::unique_ptr<System> newSystem(const SystemSetup& setup);

}  // namespace kolvd
