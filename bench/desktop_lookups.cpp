// Root's `state` round trip and root's `stop` answer time while another user
// (uid 65534) keeps 8 whole-computer starts going whose 40 server names a
// DNS server never answers, beside the same measures on a quiet daemon
// (there, root stops a proxy tunnel of that user). The daemon runs in
// network and mount namespaces of its own, whose only name server reads
// nothing. Run by hand, as root: build/bench/desktop_lookups_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kolvbench::percentile;

// Serves as user id and group id alike; main also makes a directory named 65534, so the two
// numbers must change together.
constexpr uid_t kUser = 65534;
// Written to resolv.conf, given to the loopback alias and bound by the silent server: all three
// must agree, or lookups would fail at once instead of hanging.
constexpr const char* kDns = "10.53.0.1";
constexpr int kStateTrips = 5000;
constexpr int kStops = 20;

// Set in main before any fork, so each child process inherits the values.
std::string gDir, gSocket;

using kolvbench::sendAll;

// Waits up to 60,000 ms; callers take an empty string as a failed or ended connection.
std::string line(int fd) { return kolvbench::readLine(fd, 60000); }

// In the daemon's child: a network whose name server never answers.
void silentNetwork(const std::string& conf) {
  // The mounts turn private before the bind mount, so the replaced resolv.conf stays in this
  // namespace and does not spread to the computer's own.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    ::_exit(120);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  r.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, kDns, &in->sin_addr);
  // A new network namespace starts with loopback down. The alias must have its address before the
  // bind below, which would otherwise fail because the address is not local.
  if (::ioctl(s, SIOCSIFFLAGS, &r) != 0 || ::ioctl(s, SIOCSIFADDR, &alias) != 0) ::_exit(121);
  // Left open and without close-on-exec, so it outlives execl: queries to port 53 land in a bound
  // socket and get neither an answer nor a quick "port unreachable".
  int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, kDns, &at.sin_addr);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(122);
}

pid_t startDaemon() {
  std::string conf = gDir + "/resolv.conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  // With one server, 5 s for each of 2 attempts keeps a single unanswered query waiting about 10
  // s.
  std::fprintf(f, "nameserver %s\noptions timeout:5 attempts:2\n", kDns);
  std::fclose(f);
  int p[2];
  // Close-on-exec drops both original ends at execl; only the copy on descriptor 2 stays with the
  // daemon.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  // putenv keeps this very buffer rather than a copy, so the string has to live until execl.
  std::string runRoot = "KOLV_RUN_USER_ROOT=" + gDir;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::putenv(runRoot.data());
    // Runs after the fork, so the bench itself stays in the computer's namespaces. It still
    // reaches the daemon, as a Unix socket is found by its path.
    silentNetwork(conf);
    ::execl(KOLVD_PATH, KOLVD_PATH, "-socket", gSocket.c_str(), "-dir", (gDir + "/data").c_str(), "-log", "-", "run",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  // The parent's write end is closed by now, so a child that exits early shows as end of file on
  // the pipe.
  return kolvbench::awaitStartLine(p[0]) ? pid : -1;
}

// Puts the config inside a JSON string: {"a":1} becomes {\"a\":1}. Only quotes and backslashes are
// escaped, so the config must hold no line breaks or other control characters. The final newline
// ends the request.
std::string startRequest(const std::string& config) {
  std::string escaped;
  for (char c : config) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"id":1,"method":"start","params":{"config":")" + escaped + "\"}}\n";
}

// Each outbound gets a name of its own, so one lookup cannot serve another: 2 names give o1 with
// silent-1.test and o2 with silent-2.test.
std::string silentConfig(int names) {
  std::string outbounds;
  for (int i = 1; i <= names; ++i)
    outbounds += std::string(i > 1 ? "," : "") + R"({"tag":"o)" + std::to_string(i) +
                 R"(","protocol":"vmess","settings":{"vnext":[{"address":"silent-)" + std::to_string(i) +
                 R"(.test","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]}})";
  return R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{}}],"outbounds":[)" + outbounds + "]}";
}

// Its outbound names no server, so this start has no silent name to wait for.
const std::string kProxy =
    R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";

// As the user: 8 connections that start again as soon as a start ends.
pid_t flood() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Both
    // precede the connect, when the kernel records the peer's credentials.
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(99);
    const std::string start = startRequest(silentConfig(40));
    std::vector<std::thread> loops;
    for (int i = 0; i < 8; ++i)
      loops.emplace_back([&] {
        for (;;) {
          int fd = kolvbench::connectTo(gSocket);
          if (fd < 0) return;
          // Any answer, refusal included, leads straight to the next start; a failed send or an
          // empty line leads to a new connection.
          while (sendAll(fd, start) && !line(fd).empty()) {
          }
          ::close(fd);
        }
      });
    // The loops end only when connecting fails, so main ends this process with SIGKILL.
    for (auto& t : loops) t.join();
    ::_exit(0);
  }
  return pid;
}

// As the user: one proxy tunnel start; true when it came up.
bool userProxyStart() {
  // A child takes the user's identity because the bench must stay root for its own stop.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(99);
    int fd = kolvbench::connectTo(gSocket);
    ::_exit(fd >= 0 && sendAll(fd, startRequest(kProxy)) && line(fd) == R"({"id":1,"result":true})" ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal or unable to change user counts as a failed start too.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Sends one request at a time and times it up to its answer, in microseconds. A failure ends the
// series early, with fewer than n samples.
std::vector<double> stateTrips(int fd, int n) {
  std::vector<double> us;
  const std::string state = "{\"id\":1,\"method\":\"state\"}\n";
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!sendAll(fd, state) || line(fd).empty()) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

double stopMs(int fd) {
  auto t0 = Clock::now();
  if (!sendAll(fd, "{\"id\":2,\"method\":\"stop\"}\n") || line(fd).empty()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Waits on a subscription for a status of that state.
void await(int events, const std::string& state) {
  while (true) {
    std::string l = line(events);
    // An empty line also returns, so the caller is not told whether the state was seen.
    if (l.empty() || l.find("\"state\":\"" + state + "\"") != std::string::npos) return;
  }
}

}  // namespace

int main() {
  // The namespaces, the mounts, port 53 and the change of user all need root.
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: namespaces of its own and a user of its own\n");
    return 1;
  }
  char tmpl[] = "/tmp/kolvd-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  // mkdtemp gives the directory to root alone; the mode set next lets uid 65534 pass through to
  // the socket.
  gDir = tmpl;
  ::chmod(gDir.c_str(), 0755);
  std::filesystem::create_directories(gDir + "/65534");
  gSocket = gDir + "/run/kolvd.sock";
  pid_t daemon = startDaemon();
  if (daemon < 0) {
    std::fprintf(stderr, "kolvd did not start in a network of its own\n");
    return 1;
  }
  // Separate connections keep status lines out of the answers being timed.
  int root = kolvbench::connectTo(gSocket), events = kolvbench::connectTo(gSocket);
  sendAll(events, "{\"id\":1,\"method\":\"subscribe\"}\n");
  line(events);

  std::vector<double> quietState = stateTrips(root, kStateTrips), quietStop;
  // Each stop ends the tunnel, so every sample needs a new one.
  for (int i = 0; i < kStops; ++i) {
    if (!userProxyStart()) {
      std::fprintf(stderr, "the user's proxy tunnel did not come up\n");
      return 1;
    }
    quietStop.push_back(stopMs(root));
  }

  pid_t users = flood();
  // Holds the loud trips back until a start has been reported.
  await(events, "connecting");
  std::vector<double> loudState = stateTrips(root, kStateTrips), loudStop;
  for (int i = 0; i < kStops; ++i) {
    await(events, "connecting");  // a start looks its names up now
    loudStop.push_back(stopMs(root));
  }
  ::kill(users, SIGKILL);
  ::waitpid(users, nullptr, 0);

  // Of 5000 trips, about 50 are slower than the p99; the 20 stops are judged by their median.
  double qs = percentile(quietState, 0.99), ls = percentile(loudState, 0.99);
  double qt = percentile(quietStop, 0.5), lt = percentile(loudStop, 0.5);
  std::printf("root's state round trip p99: quiet %.1f us, during 8 starts of 40 silent names %.1f us; ratio %.2f (goal <= 2)\n",
              qs, ls, ls / qs);
  std::printf(
      "root's stop, median (max): of a user's proxy tunnel %.1f ms (%.1f), of a user's start in its silent lookups "
      "%.1f ms (%.1f); ratio %.2f (goal <= 2)\n",
      qt, percentile(quietStop, 1), lt, percentile(loudStop, 1), lt / qt);

  await(events, "connecting");
  // Timed until the daemon is reaped, so its whole exit counts.
  auto t0 = Clock::now();
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  std::printf("the daemon's own stop during a silent start: %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  // With an error code, a failed cleanup throws nothing and leaves the result standing.
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  return 0;
}
