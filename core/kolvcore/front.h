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
//
// The front listens on loopback inside a root process, so every local
// account can reach it: it asks the kernel whose each connection is
// (sock_diag.h) and serves the tunnel's own person well past what a browser
// opens, and any other account only a little (a connection past its bounds
// is reset at once). At the descriptor limit a descriptor kept in reserve
// lets it see whose connection waits first: the person's makes room by
// ending another account's oldest, another account's is reset. The pipes'
// memory is root's: only the person's connections get large pipes, and only
// within a budget.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kolvcore {

class Front {
 public:
  // How long a connection may take to bring its first bytes, and its client
  // to end once the engine has ended it: the engine's own handshake time.
  static constexpr std::chrono::milliseconds kFirstBytesWithin{4000};

  // The person's connections at once: a browser opens hundreds.
  static constexpr int kPersonAtOnce = 4096;
  // Any other account (and every peer whose owner is unknown, together):
  // connections at once, and connections accepted in a second from its
  // first one in that second.
  static constexpr int kOtherAtOnce = 64;
  static constexpr int kOtherPerSecond = 64;
  // Each way of one of the person's connections gets a pipe of kBigPipe
  // while all the pipes the front's connections hold stay within
  // kPipeBudget (so 32 connections at once); past it, and for other
  // accounts always, a pipe is kSmallPipe.
  static constexpr size_t kBigPipe = size_t(1) << 20;
  static constexpr size_t kSmallPipe = size_t(16) << 10;
  static constexpr size_t kPipeBudget = size_t(64) << 20;

  // Listens on address:port at once (so the port is ours before the engine
  // starts); connections wait in the backlog until serve(). person: the
  // uid of the tunnel's own person.
  static std::unique_ptr<Front> listen(const std::string& address, int port, int socksPort, int httpPort,
                                       uid_t person, std::string* error,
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
