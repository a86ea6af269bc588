// kolvd's small console clients: one request, the state stream, the relay
// that the app talks through, a name probe, and the proxy reload run as the
// person. Each gives the process's exit code: 0 success, 1 the operation
// failed, 2 a bad command line, 3 no daemon or no readable answer.
#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace kolvd::client {

// `call METHOD [KEY=VALUE ...]`: VALUE is "@file" (the file's text), a JSON
// value, or else a bare string.
int call(const std::string& socket, const std::string& method, const std::vector<std::string>& args,
         std::ostream& out = std::cout, std::ostream& err = std::cerr);
// `watch`: subscribes and copies the event lines to outFd.
int watch(const std::string& socket, int outFd = 1, std::ostream& err = std::cerr);
// `relay`: copies inFd to the daemon and the daemon to outFd. The end of
// inFd is passed on as a half-close; the relay ends when the daemon's side
// ends or outFd fails.
int relay(const std::string& socket, int inFd = 0, int outFd = 1, std::ostream& err = std::cerr);
// `lookup NAME...`: resolves each name, one line each; 1 when any failed.
int lookup(const std::vector<std::string>& names, std::ostream& out = std::cout);

// Where `proxy-changed` reads and keeps things.
struct ProxyChangedSetup {
  std::string users;      // the daemon's settings records
  std::string state;      // the person's own folder for the desktop's previous values
  std::string gsettings;  // the desktop settings tool
  unsigned uid = 0;       // whose record

  // For the data folder: records as the daemon keeps them (KOLV_USERS_DIR
  // or "<dir>-users"), $XDG_STATE_HOME/kolv (~/.local/state/kolv), the
  // tool from KOLV_GSETTINGS or "gsettings" on PATH, the calling user.
  static ProxyChangedSetup defaults(const std::string& dir);
};

// `proxy-changed`: makes the person's desktop follow their settings record.
// While the record's proxy is on, GNOME's proxy settings point at it (the
// desktop's own values are saved first); once it is off, they are put back.
// Without GNOME's settings it does nothing. Always 0.
int proxyChanged(const std::string& dir);
int proxyChanged(const ProxyChangedSetup& setup);

}  // namespace kolvd::client
