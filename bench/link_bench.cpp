// The app's request link: a `state` round trip through a relay child beside
// the same request written straight on the daemon's socket, in one run,
// warm, in interleaved blocks, and the memory of this process over 10,000
// requests. Goals: the link within 2x of the socket on the same event loop
// (the road the app would take without its relay); no growth after the
// warm-up. Beside each path, this thread's own CPU time per round trip
// (its code and its system calls), which a wait for a wake-up does not add to.
//
// Every path sends the same line and reads the same reply:
//   link            Vpn::state(), the product's road (relay child, event loop,
//                   reply matching, decoding), awaited in a coroutine
//   socket, loop    the line on a QLocalSocket, the reply awaited on the same
//                   event loop and decoded the same way: what the link costs
//                   without its relay (the goal's reference)
//   socket, blocked the line on the socket, a blocking read of the reply line
//   relay, blocked  the line through a `kolvd relay` child of its own, a
//                   blocking read: the floor of any relay road
// Run by hand: build/bench/link_bench [round trips per path, default 20000]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/link/desktop_vpn.h"
#include "bench_support.h"

extern char** environ;

namespace {

using kolvbench::nowNs;

// What the app's link writes for its first `state`; the ids only grow.
QByteArray requestLine(qint64 id) {
  return "{\"id\":" + QByteArray::number(id) + ",\"method\":\"state\",\"params\":{}}\n";
}

struct Path {
  const char* name;
  std::vector<double> trips;  // microseconds
  // n round trips, each timed into trips; false when one failed.
  std::function<bool(int n)> run;
  double cpu = 0;  // microseconds of this thread's CPU time over the trips
  std::vector<double> blocks = {};  // the median trip of each interleaved block
};

double threadCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Resumes a coroutine on the socket's next readyRead, at once (no queued hop).
struct ReadyRead {
  QLocalSocket* s;
  QMetaObject::Connection c;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    c = QObject::connect(s, &QLocalSocket::readyRead, s, [this, h] {
      QObject::disconnect(c);
      h.resume();
    });
  }
  void await_resume() const noexcept {}
};

// One request on the socket, awaited on the event loop and decoded as the
// link decodes its replies.
QCoro::Task<bool> socketTrip(QLocalSocket* s, qint64 id) {
  s->write(requestLine(id));
  s->flush();
  while (!s->canReadLine()) {
    if (s->state() != QLocalSocket::ConnectedState) co_return false;
    co_await ReadyRead{s, {}};
  }
  const QJsonDocument doc = QJsonDocument::fromJson(s->readLine());
  const kolv::VpnStatus status = kolv::VpnStatus::from(doc.object().value("result"));
  co_return status.state == "off";
}

QCoro::Task<bool> socketBlock(QLocalSocket* s, qint64* id, std::vector<double>* trips, int n) {
  for (int i = 0; i < n; ++i) {
    const long long t0 = nowNs();
    if (!co_await socketTrip(s, ++*id)) co_return false;
    trips->push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  co_return true;
}

QCoro::Task<bool> linkBlock(std::vector<double>* trips, int n) {
  for (int i = 0; i < n; ++i) {
    const long long t0 = nowNs();
    // What Vpn::state() does, less its mapping of a failure to "off".
    const QJsonValue result = co_await kolv::DesktopVpn::call("state");
    if (kolv::VpnStatus::from(result).state != "off") co_return false;
    trips->push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  co_return true;
}

// A reply line from fd within 10 s, blocking.
bool readReply(int fd, std::string& buf) {
  for (;;) {
    if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
      const bool ok = buf.compare(0, 6, "{\"id\":") == 0 && buf.find("\"result\"") < nl;
      buf.erase(0, nl + 1);
      return ok;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
}

bool writeLine(int fd, const QByteArray& line) {
  return ::write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size();
}

// A `kolvd relay` child on pipes of our own; its pid, or -1.
pid_t startRelay(const std::string& socket, int* in, int* out) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, up[0], 0);
  posix_spawn_file_actions_adddup2(&fa, down[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string path = KOLVD_PATH;
  std::vector<std::string> args{path, "-socket", socket, "relay"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(up[0]);
  ::close(down[1]);
  *in = up[1];
  *out = down[0];
  return pid;
}

template <typename T>
T sync(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

void report(const Path& p, const Path& reference) {
  using kolvbench::percentile;
  double sum = 0;
  for (double t : p.trips) sum += t;
  const double mean = sum / static_cast<double>(p.trips.size());
  double refSum = 0;
  for (double t : reference.trips) refSum += t;
  const double refMean = refSum / static_cast<double>(reference.trips.size());
  std::printf("%-16s %10.1f %10.1f %10.1f %9.2fx %9.2fx %10.1f\n", p.name, percentile(p.trips, 0.5),
              percentile(p.trips, 0.9), mean,
              percentile(p.trips, 0.5) / percentile(reference.trips, 0.5), mean / refMean,
              p.cpu / static_cast<double>(p.trips.size()));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int trips = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 20000;
  ::signal(SIGPIPE, SIG_IGN);
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  const std::string socket = dir + "/kolvd.sock";
  const pid_t daemon = kolvbench::startKolvd(KOLVD_PATH, dir, socket);
  if (daemon < 0) {
    std::fprintf(stderr, "link_bench: kolvd did not start\n");
    return 1;
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{daemon};
  kolv::DesktopVpn::settings().daemonPath = KOLVD_PATH;
  kolv::DesktopVpn::settings().daemonArgs = {"-socket", QString::fromStdString(socket)};

  QLocalSocket loopSocket;
  loopSocket.connectToServer(QString::fromStdString(socket));
  const int blocked = kolvbench::connectTo(socket);
  int relayIn = -1, relayOut = -1;
  const pid_t relay = startRelay(socket, &relayIn, &relayOut);
  if (!loopSocket.waitForConnected(5000) || blocked < 0 || relay < 0) {
    std::fprintf(stderr, "link_bench: cannot reach the daemon\n");
    return 1;
  }
  qint64 loopId = 0, blockedId = 0, relayId = 0;
  std::string blockedBuf, relayBuf;

  std::vector<Path> paths;
  paths.push_back({"link", {}, [&](int n) { return sync(linkBlock(&paths[0].trips, n)); }});

  paths.push_back({"socket, loop", {}, [&](int n) {
                     return sync(socketBlock(&loopSocket, &loopId, &paths[1].trips, n));
                   }});
  auto blockedTrips = [&](int to, int from, qint64& id, std::string& buf, std::vector<double>& into, int n) {
    for (int i = 0; i < n; ++i) {
      const long long t0 = nowNs();
      if (!writeLine(to, requestLine(++id)) || !readReply(from, buf)) return false;
      into.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
    }
    return true;
  };
  paths.push_back({"socket, blocked", {}, [&](int n) {
                     return blockedTrips(blocked, blocked, blockedId, blockedBuf, paths[2].trips, n);
                   }});
  paths.push_back({"relay, blocked", {}, [&](int n) {
                     return blockedTrips(relayIn, relayOut, relayId, relayBuf, paths[3].trips, n);
                   }});

  // Warm: every path's first thousand are thrown away.
  for (Path& p : paths) {
    if (!p.run(1000)) {
      std::fprintf(stderr, "link_bench: %s: no answer\n", p.name);
      return 1;
    }
    p.trips.clear();
  }
  constexpr int kBlock = 500;
  const double loadBefore = kolvbench::loadAverage();
  for (int done = 0; done < trips; done += kBlock) {
    for (Path& p : paths) {
      const double cpu0 = threadCpuUs();
      const size_t from = p.trips.size();
      if (!p.run(kBlock)) {
        std::fprintf(stderr, "link_bench: %s: no answer\n", p.name);
        return 1;
      }
      p.cpu += threadCpuUs() - cpu0;
      p.blocks.push_back(kolvbench::median(std::vector<double>(p.trips.begin() + long(from), p.trips.end())));
    }
  }

  std::printf("%d round trips a path, in interleaved blocks of %d\n", trips, kBlock);
  std::printf("%-16s %10s %10s %10s %10s %10s %10s\n", "path", "p50 µs", "p90 µs", "mean µs", "p50 ratio",
              "mean ratio", "CPU µs");
  for (const Path& p : paths) report(p, paths[1]);
  const Path &link = paths[0], &loop = paths[1];
  std::printf("goal: a state round trip through the link within 2x of the socket on the same event loop, load %.0f "
              "to %.0f: link %s µs, socket on the loop %s µs (min/median/max of the %zu blocks' medians), p50 ratio "
              "%.2f; beside the blocking socket %.2fx\n",
              loadBefore, kolvbench::loadAverage(), kolvbench::minMedianMax(link.blocks, "%.1f").c_str(),
              kolvbench::minMedianMax(loop.blocks, "%.1f").c_str(), link.blocks.size(),
              kolvbench::percentile(link.trips, 0.5) / kolvbench::percentile(loop.trips, 0.5),
              kolvbench::percentile(link.trips, 0.5) / kolvbench::percentile(paths[2].trips, 0.5));

  // Memory of the link: resident size after 1,000 more requests and after
  // 10,000 after those.
  std::vector<double> sink;
  sink.reserve(11000);  // its own growth is not the link's
  sync(linkBlock(&sink, 1000));
  const long warm = kolvbench::rssKiB(::getpid());
  sync(linkBlock(&sink, 10000));
  const long after = kolvbench::rssKiB(::getpid());
  std::printf("memory over 10,000 requests: %ld KiB warm, %ld KiB after, growth %ld KiB (goal: none)\n", warm,
              after, after - warm);

  ::close(relayIn);
  ::waitpid(relay, nullptr, 0);
  ::close(relayOut);
  ::close(blocked);
  return 0;
}
