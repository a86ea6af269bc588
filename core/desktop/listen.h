// The control channel's endpoint and peer identity. Callers see only these
// functions; listen_linux.cpp says how on this machine.
#pragma once

#include <memory>
#include <string>

#include "desktop/peer.h"
#include "desktop/result.h"

namespace kolvd {

// A listening endpoint; close() makes a blocked accept() fail.
class Listener {
 public:
  virtual ~Listener() = default;
  // A connected stream (a file descriptor the caller owns) or an error.
  virtual Result<int> accept() = 0;
  virtual void close() = 0;
};

Result<std::unique_ptr<Listener>> listen(const std::string& path);
// The identity of the client on a connected stream.
Result<Peer> peerOf(int fd);
// Whether the user of that SID has a login session.
bool present(const std::string& sid);
// Connects as a client: waits up to 5 seconds, then checks the server's owner.
Result<int> dial(const std::string& path);
Error ownPipe(int fd);
bool ours(const std::string& sid);
// Claims the data folder at daemon start.
Error ownDir(const std::string& dir);

}  // namespace kolvd
