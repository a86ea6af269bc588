// The request relay beside another relay: a `state` round trip through
// `kolvd relay` and through `socat STDIO UNIX-CONNECT:` to the same daemon,
// in one run, interleaved, the start of each relay up to its first answer,
// and the relay's own CPU time per round trip. Goal: `kolvd relay` within
// 1.1x of socat.
// Run by hand: build/bench/link_relay_bench [round trips, default 20000]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kolvcore/proc.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kRequest = "{\"id\":1,\"method\":\"state\"}\n";

// Reads from fd up to a newline within a bound; the line, or "" on failure.
bool readLine(int fd, std::string& buf, std::string& line) {
  while (true) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct Relay {
  std::string name;
  kolvcore::Spawn spawn;
  std::unique_ptr<kolvcore::Process> proc;
  std::string buf;
  std::vector<double> trips;  // microseconds
  std::vector<double> starts;
  double cpu = 0;  // microseconds on a CPU over the round trips

  bool roundTrip(double* us) {
    auto t0 = Clock::now();
    std::string line;
    if (!kolvcore::writeAll(proc->in(), kRequest, nullptr) || !readLine(proc->out(), buf, line)) return false;
    if (line.find("\"result\"") == std::string::npos) return false;
    if (us) *us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return true;
  }
  // A fresh relay up to its first answer.
  bool start() {
    auto t0 = Clock::now();
    std::string error;
    proc = kolvcore::Process::start(spawn, &error);
    buf.clear();
    if (!proc || !roundTrip(nullptr)) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
      return false;
    }
    starts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return true;
  }
  void end() {
    proc->closeIn();
    proc->wait(std::chrono::seconds(5));
    proc.reset();
  }
};

// The process's time on a CPU so far, in microseconds (every thread).
double cpuUs(pid_t pid) {
  double total = 0;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(task)) {
    if (FILE* f = std::fopen((t.path() / "schedstat").c_str(), "r")) {
      unsigned long long ns = 0;
      if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns) / 1000.0;
      std::fclose(f);
    }
  }
  return total;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string socat = kolvcore::findProgram("socat");
  if (socat.find('/') == std::string::npos) {
    std::fprintf(stderr, "no socat: scripts/setup installs it\n");
    return 1;
  }
  std::string tmp = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/kolv-relay-XXXXXX");
  if (!::mkdtemp(tmp.data())) return 1;
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(dir); }
  } gone{tmp};
  const std::string socket = tmp + "/kolvd.sock";

  kolvcore::Spawn d;
  d.path = KOLVD_PATH;
  d.args = {"-socket", socket, "-dir", tmp + "/data", "-log", "-", "run"};
  d.env = {"KOLV_USERS_DIR=" + tmp + "/users", "KOLV_RUN_USER_ROOT=" + tmp + "/sessions"};
  d.in = kolvcore::Spawn::kNull;
  d.out = kolvcore::Spawn::kNull;
  d.dieWithParent = true;
  std::string error;
  auto daemon = kolvcore::Process::start(d, &error);
  if (!daemon) {
    std::fprintf(stderr, "kolvd: %s\n", error.c_str());
    return 1;
  }
  std::string log, line;
  while (line.find(", on " + socket) == std::string::npos) {
    if (!readLine(daemon->err(), log, line)) {
      std::fprintf(stderr, "kolvd did not start\n");
      return 1;
    }
  }

  Relay ours{"kolvd relay", {}, {}, {}, {}, {}, 0};
  ours.spawn.path = KOLVD_PATH;
  ours.spawn.args = {"-socket", socket, "relay"};
  ours.spawn.err = kolvcore::Spawn::kNull;
  Relay other{"socat", {}, {}, {}, {}, {}, 0};
  other.spawn.path = socat;
  other.spawn.args = {"STDIO", "UNIX-CONNECT:" + socket};
  other.spawn.err = kolvcore::Spawn::kNull;

  // Starts, interleaved.
  for (int i = 0; i < 200; ++i) {
    for (Relay* r : {&ours, &other}) {
      if (!r->start()) return 1;
      r->end();
    }
  }
  // Round trips through running relays, in interleaved blocks.
  if (!ours.start() || !other.start()) return 1;
  constexpr int kBlock = 500;
  for (int done = 0; done < trips; done += kBlock) {
    for (Relay* r : {&ours, &other}) {
      const double cpu0 = cpuUs(r->proc->pid());
      for (int i = 0; i < kBlock; ++i) {
        double us;
        if (!r->roundTrip(&us)) {
          std::fprintf(stderr, "%s: no answer\n", r->name.c_str());
          return 1;
        }
        r->trips.push_back(us);
      }
      r->cpu += cpuUs(r->proc->pid()) - cpu0;
    }
  }
  ours.end();
  other.end();
  daemon->signal(SIGTERM);
  daemon->wait(std::chrono::seconds(5));

  std::printf("%-12s %12s %12s %12s %14s %12s\n", "relay", "trip p50 µs", "trip p90 µs", "trip mean µs",
              "start p50 µs", "CPU µs/trip");
  for (Relay* r : {&ours, &other})
    std::printf("%-12s %12.1f %12.1f %12.1f %14.1f %12.1f\n", r->name.c_str(), percentile(r->trips, 0.5),
                percentile(r->trips, 0.9), mean(r->trips), percentile(r->starts, 0.5),
                r->cpu / static_cast<double>(r->trips.size()));
  std::printf("ratio (kolvd relay / socat): trip p50 %.2fx, trip mean %.2fx, start p50 %.2fx (goal within 1.1x)\n",
              percentile(ours.trips, 0.5) / percentile(other.trips, 0.5), mean(ours.trips) / mean(other.trips),
              percentile(ours.starts, 0.5) / percentile(other.starts, 0.5));
  return 0;
}
