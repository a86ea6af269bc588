#pragma once

#include <string>

namespace kolvd {

// Who is on the other end of a control connection, found once per connection
// from the operating system, never from what the client says.
struct Peer {
  std::string user;  // SID text: "S-1-5-18" for root, "S-1-22-1-<uid>" otherwise
  bool admin = false;
};

}  // namespace kolvd
