// Round trips of "state" through kolvd beside a raw Unix socket echo in the
// same run, the daemon's idle resident memory and 1,000 open connections.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using kolvbench::connectTo;
using kolvbench::percentile;
using kolvbench::rssKiB;

// Both servers get this same line. The line feed ends the request for kolvd and comes back last
// from the echo, which is what roundTrip waits for.
const std::string kState = "{\"id\":1,\"method\":\"state\"}\n";

std::string gDir, gDaemonSocket, gEchoSocket;
pid_t gDaemon = -1;
long gStartRss = 0;

// One request line out, one line back.
bool roundTrip(int fd, const std::string& line) {
  // A short send counts as a failure. MSG_NOSIGNAL turns a closed peer into an error return, where
  // SIGPIPE would end the whole run.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return false;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    // Only the last byte of a chunk is looked at, so a connection may have just one request in
    // flight. A reply over 512 bytes takes several turns, each overwriting the buffer, as the
    // content is not used.
    if (buf[n - 1] == '\n') return true;
  }
}

// The reference: a thread per connection that sends every line back.
void echoServer(int listener) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(c);
    }).detach();
  }
}

std::mutex gMu;
std::map<std::string, std::vector<double>> gSamples;  // microseconds per round trip

// Runs once per benchmark thread, each with its own connection. The library may call it several
// times while it settles the iteration count, and the samples of those trial runs are kept too.
void roundTrips(benchmark::State& state, const std::string& socket, const char* name) {
  int fd = connectTo(socket);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> mine;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!roundTrip(fd, kState)) {
      // SkipWithError does not leave the loop by itself, hence the break; the samples taken so far
      // are still merged below.
      state.SkipWithError("round trip failed");
      break;
    }
    mine.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  // Merged once after the timed loop, so threads never wait for the lock inside a measured trip.
  std::lock_guard l(gMu);
  auto& all = gSamples[std::string(name) + "/" + std::to_string(state.threads())];
  all.insert(all.end(), mine.begin(), mine.end());
}

void BM_StateDaemon(benchmark::State& s) { roundTrips(s, gDaemonSocket, "daemon"); }
void BM_StateRawEcho(benchmark::State& s) { roundTrips(s, gEchoSocket, "echo"); }
// Wall-clock time, because a thread spends most of a trip waiting for the other side, which CPU
// time would not count.
BENCHMARK(BM_StateRawEcho)->UseRealTime()->Threads(1)->Threads(64);
BENCHMARK(BM_StateDaemon)->UseRealTime()->Threads(1)->Threads(64);

// The errors add up over the iterations, while open and rss keep the last one's values: two
// refused connections in each of three iterations give errors 6 and open 998.
void BM_ThousandConnections(benchmark::State& s) {
  long errors = 0, open = 0, rss = 0;
  for (auto _ : s) {
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      int fd = connectTo(gDaemonSocket);
      if (fd < 0)
        ++errors;
      else
        fds.push_back(fd);
    }
    // A connect can succeed while still queued in the listen backlog; an answer proves that the
    // daemon took the connection. The memory is then read with all of them still open.
    for (int fd : fds)
      if (!roundTrip(fd, kState)) ++errors;
    open = static_cast<long>(fds.size());
    rss = rssKiB(gDaemon);
    for (int fd : fds) ::close(fd);
  }
  s.counters["open"] = static_cast<double>(open);
  s.counters["errors"] = static_cast<double>(errors);
  s.counters["rss_KiB_open"] = static_cast<double>(rss);
}
BENCHMARK(BM_ThousandConnections)->Iterations(3)->Unit(benchmark::kMillisecond);

bool startDaemon() {
  char tmpl[] = "/tmp/kolvd-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  gDir = tmpl;
  gDaemonSocket = gDir + "/run/kolvd.sock";
  gDaemon = kolvbench::startKolvd(KOLVD_PATH, gDir, gDaemonSocket);
  return gDaemon > 0;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  // A thousand sockets can exceed the usual soft limit. Raised before startDaemon, since a child
  // process inherits it.
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  if (!startDaemon()) {
    std::fprintf(stderr, "kolvd did not start\n");
    return 1;
  }
  gEchoSocket = gDir + "/echo.sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, gEchoSocket.c_str(), sizeof a.sun_path - 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, SOMAXCONN) != 0)
    return 1;
  // The socket already listens, so clients may connect before the thread first accepts.
  std::thread(echoServer, l).detach();
  // Idle: started, the self-test answered, no client.
  int probe = connectTo(gDaemonSocket);
  if (probe >= 0 && roundTrip(probe, kState)) gStartRss = rssKiB(gDaemon);
  if (probe >= 0) ::close(probe);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (int threads : {1, 64}) {
    auto d = gSamples["daemon/" + std::to_string(threads)],
         e = gSamples["echo/" + std::to_string(threads)];
    // A benchmark filter on the command line can leave a side without samples; the lookup above
    // then yields an empty vector.
    if (d.empty() || e.empty()) continue;
    // With a daemon median of 30 us and an echo median of 12 us the ratio is 2.50, within the
    // goal.
    double dp = percentile(d, 0.5), ep = percentile(e, 0.5);
    std::printf(
        "state over %d connection(s): p50 %.1f us (p99 %.1f), raw echo p50 %.1f us (p99 %.1f), "
        "ratio %.2f (goal <= 3)\n",
        threads, dp, percentile(d, 0.99), ep, percentile(e, 0.99), dp / ep);
  }
  long busy = rssKiB(gDaemon);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the daemon trims after a quiet spell
  std::printf(
      "idle resident memory of kolvd: %ld KiB at start, %ld KiB right after the runs, %ld KiB 2 s "
      "later (goal < 8192)\n",
      gStartRss, busy, rssKiB(gDaemon));
  ::kill(gDaemon, SIGTERM);
  ::waitpid(gDaemon, nullptr, 0);
  std::string rm = "rm -rf '" + gDir + "'";
  // The goals are only printed; from here the exit status tells just whether the directory was
  // removed.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
