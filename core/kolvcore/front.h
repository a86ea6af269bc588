// The mixed-proxy front: one listening port that serves SOCKS and HTTP proxy
// clients, since the engine has no inbound that speaks both. Each connection
// is handed whole to the engine's own SOCKS or HTTP inbound on loopback after
// a peek at its first byte; bytes then move in the kernel (splice). One
// thread serves the listener and every connection; after each client it
// opens a connection to that client's inbound for the next one, kept for a
// second at most. A connection that has not brought its first bytes within
// the engine's own handshake time is ended, and so is one the engine has
// ended whose client has not followed within that time, so that silent
// connections cannot hold the front's descriptors; at the descriptor limit
// the front stops accepting for a moment and serves the connections it
// holds.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace kolvcore {

class Front {
 public:
  // How long a connection may take to bring its first bytes, and its client
  // to end once the engine has ended it: the engine's own handshake time.
  static constexpr std::chrono::milliseconds kFirstBytesWithin{4000};

  // Listens on address:port at once (so the port is ours before the engine
  // starts); connections wait in the backlog until serve().
  static std::unique_ptr<Front> listen(const std::string& address, int port, int socksPort, int httpPort,
                                       std::string* error,
                                       std::chrono::milliseconds firstBytesWithin = kFirstBytesWithin);
  ~Front();  // stop()

  void serve();
  // Closes the listener and every connection; returns once all have ended.
  void stop();

  struct Shared;

 private:
  Front() = default;
  std::shared_ptr<Shared> s_;
};

}  // namespace kolvcore
