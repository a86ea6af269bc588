#include "desktop/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "desktop/listen.h"
#include "desktop/log.h"
#include "desktop/memory.h"
#include "desktop/server.h"
#include "desktop/system.h"
#include "desktop/version.h"

namespace kolvd {

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  (void)!::write(gSignalPipe[1], "s", 1);
  errno = saved;
}

// A caught signal, unlike an ignored one, goes back to its default in the
// programs we start.
void onBrokenPipe(int) {}

void catchSignal(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

// One connection per client, so the descriptor limit is the client limit.
void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

Result<std::string> kolvdBeside() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  std::string path(buf, static_cast<size_t>(n));
  path.resize(path.rfind('/') + 1);
  return path + "kolvd";
}

Result<StopFn> daemon(const std::string& socket, const std::string& dir, const std::string& log,
                      const std::string& program) {
  // Said at the start, not at the first tunnel's.
  if (program.empty() || program[0] != '/' || ::access(program.c_str(), X_OK) != 0)
    return Error("the daemon's program " + (program.empty() ? std::string("(none)") : program) +
                 " cannot be run");
  catchSignal(SIGPIPE, onBrokenPipe);
  raiseFileLimit();
  tuneMemory();
  if (Error e = ownDir(dir)) return e;
  if (Error e = openLog(log)) return e;
  // The socket is taken before the leftovers are put back: a second daemon
  // must not undo what the one that serves has changed. No client is served
  // before the recovery all the same, since accepting starts after it.
  Result<std::unique_ptr<Listener>> listened = listen(socket);
  if (!listened.ok()) {
    std::string line = "listen " + socket + ": " + listened.error.text;
    logf(line);
    return Error(line);
  }
  std::shared_ptr<Listener> listener = std::move(*listened);
  std::unique_ptr<System> sys = newSystem(dir);
  sys->recover();
  auto server = std::make_shared<Server>(program, std::move(sys));
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto serving = std::make_shared<std::thread>([server, listener, stopping] {
    Error e = server->serve(*listener);
    // The listener closed by the stop ends the loop too; that is no failure.
    if (!*stopping) logf("serve: " + e.text);
  });
  logf(std::string("kolvd ") + kVersion + ", core " + engineVersion() + ", on " + socket);
  auto asking =
      std::make_shared<std::thread>([socket, stopping] { askItself(socket, stopping.get()); });
  return StopFn([server, listener, serving, stopping, asking] {
    server->end();
    server->flush(std::chrono::seconds(1));  // the last "off" reaches every subscriber
    *stopping = true;
    listener->close();
    if (serving->joinable()) serving->join();
    if (asking->joinable()) asking->join();  // nothing is logged after the last line
    logf("kolvd ends");
  });
}

int untilSignal(const StartFn& start) {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s\n", std::strerror(errno));
    return 1;
  }
  catchSignal(SIGINT, onSignal);
  catchSignal(SIGTERM, onSignal);
  Result<StopFn> stop = start();
  if (!stop.ok()) {
    std::fprintf(stderr, "%s\n", stop.error.text.c_str());
    return 1;
  }
  char c;
  while (::read(gSignalPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  (*stop)();
  return 0;
}

Error askOnce(const std::string& socket) {
  Result<int> fd = dial(socket);
  if (!fd.ok()) return fd.error;
  timeval limit{3, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  static constexpr std::string_view kHello = "{\"id\":0,\"method\":\"hello\"}\n";
  Error err;
  if (::send(*fd, kHello.data(), kHello.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kHello.size())) {
    err = std::string("write: ") + std::strerror(errno);
  } else {
    for (;;) {
      char c;
      ssize_t n = ::recv(*fd, &c, 1, 0);
      if (n == 1 && c == '\n') break;
      if (n == 1) continue;
      if (n == 0)
        err = "read: the daemon closed the connection";
      else if (errno == EINTR)
        continue;
      else
        err = std::string("read: ") + (errno == EAGAIN ? "i/o timeout" : std::strerror(errno));
      break;
    }
  }
  ::close(*fd);
  return err;
}

void askItself(const std::string& socket, const std::atomic<bool>* stopping) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Error e = askOnce(socket);
    if (!e || (stopping && *stopping)) return;
    logf("channel: no answer to the daemon's own request " + std::to_string(attempt) + ": " +
         e.text);
  }
}

}  // namespace kolvd
