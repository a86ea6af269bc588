// A proxy-mode start → on → stop cycle of the daemon beside the engine's own
// start and stop (v2ray run directly with an equivalent configuration, its
// SOCKS and HTTP inbounds, until it says it started, then ended; started as
// the daemon starts its children), and the daemon's memory over 100 cycles.
// The daemon is measured twice: a start right after the last stop (the
// put-back's sync may still be on its way, and the start keeps its
// leftover), and a start once that leftover has gone (the start saves and
// syncs a new one). Goals: a cycle within 1.3x of the engine's own; no
// memory growth after the first hundred cycles.
// Run by hand: build/bench/ops_bench [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json/json.h"
#include "kolvcore/proc.h"
#include "ops_support.h"
#include "support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads fd until a line holds text or the stream ends; false at the end.
bool awaitText(int fd, const std::string& text) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    if (buf.find(text) != std::string::npos) return true;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

pid_t spawnWithPipes(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     int* in, int* out) {
  int i[2], o[2];
  if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, i[0], 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, o[1], 2);
  std::vector<std::string> a = args, e;
  for (char** x = environ; *x; ++x) e.emplace_back(*x);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  for (auto& s : e) ev.push_back(s.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(i[0]);
  ::close(o[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  *in = i[1];
  *out = o[0];
  return pid;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The engine's own cycle: v2ray reads the configuration, says it started, and
// ends on SIGTERM. It is started the way the daemon starts its children, so
// the two differ by what the daemon does, not by how a program is started.
Clock::duration engineCycle(const std::string& engine, const std::string& config) {
  auto t0 = Clock::now();
  kolvcore::Spawn s;
  s.path = engine;
  s.args = {"-config", "stdin:"};
  s.err = kolvcore::Spawn::kStdout;
  std::string error;
  auto p = kolvcore::Process::start(s, &error);
  if (!p) throw std::runtime_error(error);
  if (!kolvcore::writeAll(p->in(), config, &error)) throw std::runtime_error("engine input: " + error);
  p->closeIn();
  if (!awaitText(p->out(), "started")) throw std::runtime_error("the engine did not start");
  p->signal(SIGTERM);
  p->wait();
  return Clock::now() - t0;
}

// The engine child's own cycle, without the daemon: `kolvd core` gets its
// order, says "up", and ends when its input closes.
Clock::duration childCycle(const std::string& prepared) {
  auto t0 = Clock::now();
  kolvcore::Spawn s;
  s.path = KOLVD_PATH;
  s.args = {"core"};
  s.err = kolvcore::Spawn::kNull;
  std::string error;
  auto p = kolvcore::Process::start(s, &error);
  if (!p) throw std::runtime_error(error);
  std::string order = "{\"config\":" + kolv::json::encode(kolv::json::Value(prepared)) + "}\n";
  if (!kolvcore::writeAll(p->in(), order, &error)) throw std::runtime_error("child input: " + error);
  if (!awaitText(p->out(), "kolvd:up")) throw std::runtime_error("the engine child did not come up");
  p->closeIn();
  p->wait();
  return Clock::now() - t0;
}

// kolvd run whose log goes to a pipe that a thread of its own drains, so the
// daemon never waits on a full log over many cycles.
class Daemon {
 public:
  Daemon(const kolvtest::TempDir& tmp, const std::vector<std::string>& env) {
    socket = tmp / "run/kolvd.sock";
    int in;
    pid = spawnWithPipes({KOLVD_PATH, "-socket", socket, "-dir", tmp / "data", "-log", "-", "run"},
                         env, &in, &out_);
    ::close(in);
    if (!awaitText(out_, ", on " + socket)) throw std::runtime_error("kolvd did not start");
    drain_ = std::thread([fd = out_] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    });
  }
  ~Daemon() {
    ::kill(pid, SIGTERM);
    reap(pid);
    drain_.join();
    ::close(out_);
  }
  std::string socket;
  pid_t pid = -1;

 private:
  int out_ = -1;
  std::thread drain_;
};

class Control {
 public:
  explicit Control(const std::string& socket) : c_(socket) {
    if (!c_.ok()) throw std::runtime_error("no daemon");
  }
  void call(const std::string& method, const std::string& params = "{}") {
    std::string line = "{\"id\":" + std::to_string(++id_) + ",\"method\":\"" + method +
                       "\",\"params\":" + params + "}\n";
    if (!c_.send(line)) throw std::runtime_error("send");
    auto reply = c_.line();
    if (!reply || reply->find("\"result\":true") == std::string::npos)
      throw std::runtime_error(method + ": " + reply.value_or("no reply"));
  }

 private:
  kolvtest::Client c_;
  int id_ = 0;
};

// CPU time in ms: this process's reaped children, and a process with its own
// reaped children (from /proc, in clock ticks).
double childrenCpuMs() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}
double processCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime, cutime, cstime
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Stats {
  double median, mean, min;
};
// What crash safety asks of a proxy-mode cycle beyond the engine's own
// start: the person's original settings and the leftover record, each
// written, synced and renamed into place, in the daemon's own folder, timed
// alone on this file system.
Clock::duration syncedRecords(const std::string& dir) {
  auto t0 = Clock::now();
  for (const char* name : {"leftover.json", "settings.json"}) {
    const std::string path = dir + "/" + name, staged = path + ".new";
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    static const char kRecord[] = R"({"ProxyEnable":1,"ProxyServer":"127.0.0.1:1080","ProxyOverride":"<local>"})";
    [[maybe_unused]] ssize_t n = ::write(fd, kRecord, sizeof kRecord - 1);
    ::fsync(fd);
    ::close(fd);
    ::rename(staged.c_str(), path.c_str());
  }
  return Clock::now() - t0;
}

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / static_cast<double>(v.size()), v.front()};
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const char* e = std::getenv("KOLV_ENGINE");
  std::string engine = e && *e ? e : "v2ray";

  kolvtest::TempDir tmp;
  std::string sessions = tmp / "sessions";
  std::filesystem::create_directories(sessions + "/" + std::to_string(::geteuid()));
  std::vector<std::string> env{"KOLV_USERS_DIR=" + tmp / "users", "KOLV_RUN_USER_ROOT=" + sessions};
  enginetest::ServerEngine location;

  std::string config = opstest::proxyConfig(location.vmess);
  std::string params = "{\"config\":" + kolv::json::encode(kolv::json::Value(config)) + "}";
  // What the engine runs for that configuration, written for v2ray itself:
  // the mixed inbound is the two that stand behind our front, SOCKS and HTTP
  // (the system proxy setting is an HTTP proxy's), so both are listening
  // when it says it started.
  std::string own =
      R"({"log":{"loglevel":"warning","access":"none"},"inbounds":[{"tag":"proxy-in",)"
      R"("protocol":"socks","listen":"127.0.0.1","port":)" +
      std::to_string(enginetest::freePort()) +
      R"(,"settings":{"auth":"noauth","udp":true}},{"tag":"proxy-in-http","protocol":"http",)"
      R"("listen":"127.0.0.1","port":)" +
      std::to_string(enginetest::freePort()) + R"(}],"outbounds":[)" +
      enginetest::vmessOutbound("proxy", location.vmess) +
      R"(,{"tag":"direct","protocol":"freedom"}],"routing":{"domainStrategy":"AsIs","rules":[]}})";

  // The same as the daemon prepares it for its engine child.
  std::string prepared =
      R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed","listen":"127.0.0.1","port":)" +
      std::to_string(enginetest::freePort()) +
      R"(,"settings":{"auth":"noauth","udp":true}}],"log":{"loglevel":"warning","access":"none"},)"
      R"("outbounds":[)" +
      enginetest::vmessOutbound("proxy", location.vmess) +
      R"(,{"tag":"direct","protocol":"freedom"}],"routing":{"domainStrategy":"AsIs","rules":[]}})";

  Daemon d(tmp, env);
  Control c(d.socket);
  std::vector<double> startMs, stopMs;
  auto cycle = [&] {
    auto t0 = Clock::now();
    c.call("start", params);
    auto t1 = Clock::now();
    c.call("stop");
    auto t2 = Clock::now();
    startMs.push_back(ms(t1 - t0));
    stopMs.push_back(ms(t2 - t1));
    return t2 - t0;
  };

  for (int i = 0; i < 3; ++i) {  // warm all three: page cache, first runs
    engineCycle(engine, own);
    childCycle(prepared);
    cycle();
  }
  std::vector<double> engineMs, childMs, daemonMs, recordsMs, settledMs;
  const std::string leftover = tmp / "data/leftover.json";
  // Until the last stop's leftover has gone: its sync is done.
  auto settled = [&] {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(leftover) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  const std::string records = tmp / "records";
  std::filesystem::create_directories(records);
  startMs.clear();
  stopMs.clear();
  double engineCpu = 0, childCpu = 0, daemonCpu = 0;
  for (int i = 0; i < rounds; ++i) {
    double c0 = childrenCpuMs();
    engineMs.push_back(ms(engineCycle(engine, own)));
    double c1 = childrenCpuMs();
    childMs.push_back(ms(childCycle(prepared)));
    double c2 = childrenCpuMs(), d0 = processCpuMs(d.pid);
    daemonMs.push_back(ms(cycle()));
    recordsMs.push_back(ms(syncedRecords(records)));
    daemonCpu += processCpuMs(d.pid) - d0;
    settled();
    settledMs.push_back(ms(cycle()));
    engineCpu += c1 - c0;
    childCpu += c2 - c1;
  }
  Stats en = stats(engineMs), ch = stats(childMs), da = stats(daemonMs), se = stats(settledMs);
  std::printf("cycle (start, on, stop), %d rounds, ms:   median   mean    min\n", rounds);
  std::printf("  engine's own (v2ray)                    %7.2f %7.2f %7.2f\n", en.median, en.mean,
              en.min);
  std::printf("  engine child alone (kolvd core)         %7.2f %7.2f %7.2f\n", ch.median, ch.mean,
              ch.min);
  std::printf("  daemon, proxy mode                      %7.2f %7.2f %7.2f\n", da.median, da.mean,
              da.min);
  std::printf("  daemon, start once the leftover has gone %7.2f %7.2f %7.2f\n", se.median, se.mean,
              se.min);
  std::printf("    of which start to on (both kinds)     %7.2f %7.2f %7.2f\n",
              stats(startMs).median, stats(startMs).mean, stats(startMs).min);
  std::printf("    of which stop                         %7.2f %7.2f %7.2f\n", stats(stopMs).median,
              stats(stopMs).mean, stats(stopMs).min);
  std::printf("  ratio of medians %.2fx, once the leftover has gone %.2fx (goal: within 1.3x)\n",
              da.median / en.median, se.median / en.median);
  // The engine run alone does none of what the daemon must: check and
  // rewrite the configuration, run it in a child of its own, save the
  // person's settings and the leftover record where a crash cannot lose
  // them, point the settings at the port, tell every subscriber, and put it
  // all back at the stop.
  const Stats rec = stats(recordsMs);
  std::printf("  what the engine alone does not do, of it: two records written, synced and renamed %7.2f %7.2f %7.2f\n",
              rec.median, rec.mean, rec.min);
  std::printf("  beside the engine's own with those records: %.2fx, once the leftover has gone %.2fx;"
              " the engine child alone beside the engine: %.2fx\n",
              da.median / (en.median + rec.median), se.median / (en.median + rec.median), ch.median / en.median);
  // CPU time does not grow with the machine's load as waiting does.
  std::printf("CPU time a cycle, ms (clock ticks of %ld ms): engine %.2f, engine child %.2f, daemon with its child %.2f; ratio %.2fx\n",
              1000 / ::sysconf(_SC_CLK_TCK), engineCpu / rounds, childCpu / rounds, daemonCpu / rounds,
              daemonCpu / engineCpu);

  // Ten times 100: growth that goes on after the first hundred is a leak,
  // not a first use of the allocator's arenas. Measured once the daemon has
  // been quiet for a while, so its heap is trimmed and its threads settled.
  auto threads = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid) + "/task")) ++n;
    return n;
  };
  // Anonymous memory alone: the program's own pages come and go with the
  // page cache of a busy machine.
  auto anon = [&] {
    std::ifstream f("/proc/" + std::to_string(d.pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    return 0L;
  };
  auto quiet = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
  quiet();
  long first = anon(), last = first, after100 = 0;
  std::printf("daemon once quiet: VmRSS %ld KiB, of it RssAnon %ld KiB, %zu threads\n", opstest::rssKb(d.pid), first,
              threads());
  for (int round = 1; round <= 10; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) cycle();
    double total = ms(Clock::now() - t0);
    long now = anon();
    quiet();
    long settled = anon();
    if (round == 1) after100 = settled;
    std::printf("100 cycles more (%d00): %.1f ms each; RssAnon %ld KiB at once, %ld KiB once quiet (%+ld KiB), %zu threads; VmRSS %ld KiB\n",
                round, total / 100, now, settled, settled - last, threads(), opstest::rssKb(d.pid));
    last = settled;
  }
  std::printf("RssAnon growth once quiet: %+ld KiB in the first 100, %+ld KiB in the 900 after (goal: none after the first)\n",
              after100 - first, last - after100);
  return 0;
}
