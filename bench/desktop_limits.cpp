// The daemon against unprivileged clients, in one run: its resident memory
// after 100,000 fuzzed requests beside its idle figure, and root's `state`
// round trip (p99) while another user floods it with slow pings, beside the
// same measure when all is quiet. Run by hand, as root (the clients then run
// as uid 65534): build/bench/desktop_limits_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using kolvbench::percentile;
using kolvbench::statusKiB;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 65534;
constexpr int kFuzzed = 100000;
constexpr int kFuzzClients = 16;
constexpr int kStateTrips = 20000;

std::string gDir, gSocket;
pid_t gDaemon = -1;

int connectTo(const std::string& path) {
  const int fd = kolvbench::connectTo(path);
  if (fd < 0) return -1;
  timeval t{2, 0};  // a fuzzed line may turn the connection into a stream
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return fd;
}

using kolvbench::sendAll;

// Reads up to the next line feed.
bool readLine(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (std::memchr(buf, '\n', static_cast<size_t>(n))) return true;
  }
}

// Runs fn in a child process as the unprivileged user (as this user when not root).
template <class Fn>
pid_t asUser(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0))
      ::_exit(99);
    fn();
    ::_exit(0);
  }
  return pid;
}

// Seeds for the fuzzer: every method, good and bad parameters, and lines
// that are not requests at all. None reaches a real server.
const std::vector<std::string> kSeeds = {
    R"({"id":1,"method":"hello"})",
    R"({"id":2,"method":"state","params":{}})",
    R"({"id":3,"method":"network"})",
    R"({"id":4,"method":"foreign"})",
    R"({"id":5,"method":"stop"})",
    R"({"id":6,"method":"quit"})",
    R"({"id":7,"method":"check","params":{"config":"{\"inbounds\":[]}"}})",
    R"({"id":8,"method":"start","params":{"config":"{}","verbose":false}})",
    R"({"id":9,"method":"ping","params":{"outbounds":"[]","timeout":3,"url":"http://127.0.0.1:1/","workers":32}})",
    R"({"id":10,"method":"ping","params":{"outbounds":"[1,2]","timeout":0,"workers":0}})",
    R"({"id":11,"method":"check","params":{"config":"{\"inbounds\":[{\"tag\":\"a\",\"protocol\":\"mixed\"},{}]}"}})",
    R"({"id":12,"method":"Hello","params":[1,2,3,{"a":"\u00e9\ud83d\ude00"}]})",
    R"({"id":1e400,"method":"state"})",
    R"([{"id":1}])",
    "plain text",
    "",
};

std::string mutate(std::mt19937& rng, std::string s) {
  std::uniform_int_distribution<int> op(0, 7), byte(0, 255);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(byte(rng));
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(byte(rng)));
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:
        s = s.substr(0, at);
        break;
      case 4:
        s.insert(at, s.substr(0, std::min<size_t>(s.size(), 64)));
        break;
      case 5:
        s.insert(at, std::string(1 + rng() % 200, "[{\"0,"[rng() % 5]));
        break;
      case 6:
        s.insert(at, std::string(rng() % 40000, 'x'));
        break;
      default:
        break;  // the seed as it is
    }
  }
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s + "\n";
}

void fuzz(int client, int count) {
  std::mt19937 rng(static_cast<unsigned>(client) * 7919u + 1);
  int fd = -1;
  for (int i = 0; i < count; ++i) {
    if (fd < 0 && (fd = connectTo(gSocket)) < 0) return;
    std::string line = mutate(rng, kSeeds[rng() % kSeeds.size()]);
    // A ping may be answered after later lines, and a stream or a refused
    // line gives nothing back: then the connection is made again.
    if (!sendAll(fd, line) || !readLine(fd)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

std::vector<double> stateTrips(int n) {
  std::vector<double> us;
  int fd = connectTo(gSocket);
  if (fd < 0) return us;
  const std::string state = "{\"id\":1,\"method\":\"state\"}\n";
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!sendAll(fd, state) || !readLine(fd)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  return us;
}

// A port that takes connections and never answers: every probe through it
// waits its whole time-out.
int silentPort(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

std::string slowPing(int port) {
  std::string outbounds = "[";
  for (int i = 0; i < 32; ++i)
    outbounds += std::string(i ? "," : "") + R"({\"protocol\":\"freedom\"})";
  outbounds += "]";
  return R"({"id":1,"method":"ping","params":{"outbounds":")" + outbounds +
         R"(","timeout":3,"url":"http://127.0.0.1:)" + std::to_string(port) +
         R"(/","workers":32}})" + "\n";
}

// Slow pings without end, 32 outbounds each that never answer: the user's
// queue is kept full, and a second connection sends more as fast as they
// are refused.
void pingFlood(int port, bool keepFull) {
  const std::string ping = slowPing(port);
  int fd = -1;
  for (;;) {
    if (fd < 0) {
      if ((fd = connectTo(gSocket)) < 0) return;
      timeval t{120, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      if (keepFull)
        for (int i = 0; i < 16; ++i) sendAll(fd, ping);
    }
    if ((!keepFull && !sendAll(fd, ping)) || !readLine(fd) || (keepFull && !sendAll(fd, ping))) {
      ::close(fd);
      fd = -1;
    }
  }
}

bool startDaemon() {
  char tmpl[] = "/tmp/kolvd-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  gDir = tmpl;
  ::chmod(gDir.c_str(), 0755);  // the clients' user reaches the socket inside
  gSocket = gDir + "/run/kolvd.sock";
  gDaemon = kolvbench::startKolvd(KOLVD_PATH, gDir, gSocket);
  return gDaemon > 0;
}

void waitAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  if (!startDaemon()) {
    std::fprintf(stderr, "kolvd did not start\n");
    return 1;
  }
  if (::geteuid() != 0)
    std::printf("not root: the clients run as this user, not as an unprivileged one\n");
  // Idle: started, its self-test answered, one request served.
  std::vector<double> warm = stateTrips(100);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = statusKiB(gDaemon, "VmRSS:");

  // Memory after a burst of fuzzed requests.
  auto t0 = Clock::now();
  std::vector<pid_t> clients;
  for (int c = 0; c < kFuzzClients; ++c)
    clients.push_back(asUser([c] { fuzz(c, kFuzzed / kFuzzClients); }));
  waitAll(clients);
  double fuzzSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  long busy = statusKiB(gDaemon, "VmRSS:"), peak = statusKiB(gDaemon, "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the burst is over; the daemon trims
  long after = statusKiB(gDaemon, "VmRSS:");
  std::printf(
      "resident memory of kolvd: idle %ld KiB; after %d fuzzed requests (%.1f s) %ld KiB right "
      "away, "
      "%ld KiB 2 s later, peak %ld KiB; ratio %.2f (goal <= 2)\n",
      idle, kFuzzed, fuzzSeconds, busy, after, peak,
      static_cast<double>(after) / static_cast<double>(idle));

  // state while another user floods the daemon with slow pings.
  std::vector<double> quiet = stateTrips(kStateTrips);
  int port = 0;
  int silent = silentPort(&port);
  std::vector<pid_t> flood;
  for (bool keepFull : {true, false})
    flood.push_back(asUser([port, keepFull] { pingFlood(port, keepFull); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the pings are under way
  long threads = statusKiB(gDaemon, "Threads:");
  std::vector<double> loud = stateTrips(kStateTrips);
  for (pid_t pid : flood) ::kill(pid, SIGKILL);
  waitAll(flood);
  ::close(silent);
  double qp = percentile(quiet, 0.99), lp = percentile(loud, 0.99);
  std::printf(
      "state round trip: quiet p50 %.1f us p99 %.1f us; during another user's ping flood p50 %.1f "
      "us "
      "p99 %.1f us (kolvd had %ld threads); p99 ratio %.2f (goal <= 2)\n",
      percentile(quiet, 0.5), qp, percentile(loud, 0.5), lp, threads, lp / qp);

  ::kill(gDaemon, SIGTERM);
  ::waitpid(gDaemon, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  return 0;
}
