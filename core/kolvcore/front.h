// The mixed-proxy front: one listening port that serves SOCKS and HTTP proxy
// clients, since the engine has no inbound that speaks both. Each connection
// is handed whole to the engine's own SOCKS or HTTP inbound on loopback after
// a peek at its first byte; bytes then move in the kernel (splice). One
// thread serves the listener and every connection; after each client it
// opens a connection to that client's inbound for the next one, kept for a
// second at most.
#pragma once

#include <memory>
#include <string>

namespace kolvcore {

class Front {
 public:
  // Listens on address:port at once (so the port is ours before the engine
  // starts); connections wait in the backlog until serve().
  static std::unique_ptr<Front> listen(const std::string& address, int port, int socksPort, int httpPort,
                                       std::string* error);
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
