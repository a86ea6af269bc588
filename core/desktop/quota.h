// What unprivileged users may hold in the daemon at once: connections, bytes
// of request lines and pings that wait for the engine. Administrators are
// not counted: only other users can be hostile here, and root's own requests
// must never wait behind theirs.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "desktop/peer.h"

namespace kolvd {

struct Bounds {
  size_t connectionsPerUser;
  size_t bytesPerUser;  // request line buffers and the parameters of waiting pings
  size_t bytesOfUsers;  // the same over all users together
  size_t pingsPerUser;  // waiting or running
  size_t pingsOfUsers;
};

// A real client holds two connections, lines of a few hundred KiB and one
// ping at a time; these are far past that.
inline constexpr Bounds kBounds{
    .connectionsPerUser = 64,
    .bytesPerUser = 48u << 20,  // two lines at the 16 MiB bound, one of them growing
    .bytesOfUsers = 128u << 20,
    .pingsPerUser = 8,
    .pingsOfUsers = 64,
};

class Quota {
 public:
  explicit Quota(Bounds b = kBounds) : b_(b) {}

  enum class Admit { Yes, No, NoAgain };  // NoAgain: refused before, not logged again
  Admit connect(const Peer& p);
  void disconnect(const Peer& p);
  // false when the user, or all users together, would hold more than allowed.
  bool takeBytes(const Peer& p, size_t n);
  void giveBytes(const Peer& p, size_t n);
  bool takePing(const Peer& p, size_t bytes);
  void givePing(const Peer& p, size_t bytes);

 private:
  struct Use {
    size_t connections = 0, bytes = 0, pings = 0;
    bool refused = false;  // a refusal was logged since the user last had room
  };
  void forgetIdle(std::map<std::string, Use>::iterator it);

  const Bounds b_;
  std::mutex m_;
  std::map<std::string, Use> users_;  // by SID
  size_t bytes_ = 0, pings_ = 0;      // over all users
};

}  // namespace kolvd
