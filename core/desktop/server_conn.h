// One accepted connection, shared by its request loop and the pings it sent.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/peer.h"
#include "desktop/server.h"

namespace kolvd {

// A ping reply may come after the client stopped reading: the descriptor is
// closed when the last holder lets go, never while a reply may still be
// written to it.
struct Server::Conn {
  using Clock = std::chrono::steady_clock;

  int fd;
  Peer peer;
  std::timed_mutex write;  // one line at a time, whole

  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }

  // Writes the whole line. With a deadline (the ping runner, which serves
  // every user) the wait for the lock and for the client is bounded, and a
  // line cut short ends the connection: what follows could not be read.
  bool writeLine(const std::string& line, std::optional<Clock::time_point> deadline = {}) {
    std::unique_lock l(write, std::defer_lock);
    if (!deadline)
      l.lock();
    else if (!l.try_lock_until(*deadline))
      return false;
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN && deadline && waitWritable(*deadline)) continue;
      if (w <= 0) {
        if (n < line.size()) hangUp();
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // The client sees the end at once, even while a ping still holds on.
  void hangUp() { ::shutdown(fd, SHUT_RDWR); }

 private:
  bool waitWritable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pf{fd, POLLOUT, 0};
      int r = ::poll(&pf, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
};

}  // namespace kolvd
