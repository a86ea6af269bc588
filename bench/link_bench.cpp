// The app's request link: a `state` round trip through a relay child beside
// the same request written straight on the daemon's socket, in one run, and
// the memory of this process over 10,000 requests. Goals: the relay within 2x
// of the direct request; no growth after the warm-up.
// Run by hand: build/bench/link_bench. Without `kolvd relay` built it
// measures the relay path against the scripted stand-in and says so.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/link/desktop_vpn.h"

namespace {

QTemporaryDir* g_tmp = nullptr;
QProcess* g_daemon = nullptr;
QString g_socket;
bool g_real = false;

template <typename T>
T sync(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

long rssKiB() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

bool relayBuilt() {
  QProcess p;
  p.start(KOLVD_PATH, {"-socket", g_tmp->filePath("none.sock"), "relay"});
  p.closeWriteChannel();
  p.waitForFinished(10000);
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 3;
}

bool startDaemon() {
  g_socket = g_tmp->filePath("kolvd.sock");
  g_daemon = new QProcess;
  g_daemon->setReadChannel(QProcess::StandardError);  // the start line is on the log
  g_daemon->start(KOLVD_PATH,
                  {"-socket", g_socket, "-dir", g_tmp->filePath("data"), "-log", "-", "run"});
  QByteArray err;
  while (!err.contains(", on " + g_socket.toUtf8())) {
    if (!g_daemon->waitForReadyRead(10000)) return false;
    err += g_daemon->readAllStandardError();
  }
  return true;
}

void useStandIn() {
  const QString dir = g_tmp->filePath("standin");
  QDir().mkpath(dir);
  QFile f(dir + "/relay");
  f.open(QIODevice::WriteOnly);
  f.write("on state {\"id\":$ID,\"result\":{\"state\":\"off\",\"error\":null,\"since\":0,\"mode\":\"\"}}\n"
          "serve\n");
  qputenv("KOLV_STANDIN_DIR", dir.toUtf8());
  kolv::DesktopVpn::settings().daemonPath = KOLV_STANDIN;
}

void BM_StateThroughRelay(benchmark::State& state) {
  sync(kolv::Vpn::state());  // the relay is open before the clock runs
  for (auto _ : state) benchmark::DoNotOptimize(sync(kolv::Vpn::state()));
  state.SetLabel(g_real ? "kolvd relay" : "stand-in relay (kolvd relay not built)");
}
BENCHMARK(BM_StateThroughRelay)->Unit(benchmark::kMicrosecond);

void BM_StateStraightOnTheSocket(benchmark::State& state) {
  if (!g_real) {
    state.SkipWithError("kolvd relay not built: no daemon to compare with");
    return;
  }
  QLocalSocket s;
  s.connectToServer(g_socket);
  if (!s.waitForConnected(5000)) {
    state.SkipWithError("cannot reach the daemon");
    return;
  }
  qint64 id = 0;
  for (auto _ : state) {
    s.write("{\"id\":" + QByteArray::number(++id) + ",\"method\":\"state\",\"params\":{}}\n");
    while (!s.canReadLine()) s.waitForReadyRead(5000);
    benchmark::DoNotOptimize(s.readLine());
  }
}
BENCHMARK(BM_StateStraightOnTheSocket)->Unit(benchmark::kMicrosecond);

// Resident memory after a warm-up of 1,000 requests and after 10,000 more.
void BM_MemoryOver10000Requests(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) sync(kolv::Vpn::state());
    const long warm = rssKiB();
    for (int i = 0; i < 10000; ++i) sync(kolv::Vpn::state());
    const long after = rssKiB();
    state.counters["rss_warm_KiB"] = static_cast<double>(warm);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    state.counters["growth_KiB"] = static_cast<double>(after - warm);
  }
}
BENCHMARK(BM_MemoryOver10000Requests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp;
  g_tmp = &tmp;
  g_real = relayBuilt() && startDaemon();
  if (g_real) {
    kolv::DesktopVpn::settings().daemonPath = KOLVD_PATH;
    kolv::DesktopVpn::settings().daemonArgs = {"-socket", g_socket};
  } else {
    std::fprintf(stderr, "kolvd relay is not built: the relay path runs against the stand-in\n");
    useStandIn();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_daemon) {
    g_daemon->terminate();
    g_daemon->waitForFinished(10000);
    delete g_daemon;
  }
  return 0;
}
