/*
 * Runs a hostile server as a child process and measures what its replies cost the app. The
 * constructor passes the child a CA file path and reads back one line with two ports, from which
 * the loopback addresses are built. Counts are then asked for over the same pipes, one line out
 * and one line in, so each answer must be read before the next question. The other functions bound
 * the bytes a server can hand out, time the event loop's turns and read the process's memory
 * figures from /proc.
 */
#include "hostile.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QUrl>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kolv::testing {

namespace {

// The field is matched as a whole word, so it must carry its colon, as "VmRSS:"; -1 means it was
// not found.
long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == field) {
      long value = -1;
      f >> value;
      return value;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

HostileServer::HostileServer() {
  if (!dir_.isValid()) throw std::runtime_error("hostile server: no temporary folder");
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(QStringLiteral(KOLV_HOSTILE_SERVER), {caPath()});
  if (!process_.waitForStarted(10000)) throw std::runtime_error("hostile server: does not start");
  QDeadlineTimer deadline(15000);
  while (!process_.canReadLine()) {
    if (deadline.hasExpired() || process_.state() != QProcess::Running)
      throw std::runtime_error("hostile server: no ports line");
    process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
  }
  const QList<QByteArray> ports = process_.readLine().trimmed().split(' ');
  // A word that is no number converts to 0, so the check below rejects it too.
  if (ports.size() == 2) {
    securePort_ = ports[0].toInt();
    plainPort_ = ports[1].toInt();
  }
  if (securePort_ <= 0 || plainPort_ <= 0) throw std::runtime_error("hostile server: bad ports line");
}

HostileServer::~HostileServer() {
  // The child sees the end of its input and has five seconds to leave before it is killed.
  process_.closeWriteChannel();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QString HostileServer::caPath() const { return dir_.filePath("ca.pem"); }

QString HostileServer::https(const QString& path) const {
  return QStringLiteral("https://127.0.0.1:%1").arg(securePort_) + path;
}

QString HostileServer::http(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1").arg(plainPort_) + path;
}

HostileServer::Sent HostileServer::sent(const QString& url) {
  process_.write("sent " + QUrl(url).path().toUtf8() + "\n");
  process_.waitForBytesWritten(5000);
  QDeadlineTimer deadline(60000);
  while (!process_.canReadLine()) {
    if (deadline.hasExpired() || process_.state() != QProcess::Running)
      throw std::runtime_error("hostile server: no count");
    // The app's own loop goes on meanwhile: a reply it ended may still have
    // its connection to close.
    QCoreApplication::processEvents();
    process_.waitForReadyRead(50);
  }
  const QList<QByteArray> words = process_.readLine().trimmed().split(' ');
  Sent out;
  if (words.size() == 2) {
    out.bytes = words[0].toLongLong();
    out.requests = words[1].toInt();
  }
  return out;
}

QString joinedCa(const QString& dir, const QStringList& pems) {
  const QString path = dir + "/joined-ca.pem";
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("joinedCa: cannot write");
  for (const QString& pem : pems) {
    QFile in(pem);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("joinedCa: cannot read");
    out.write(in.readAll());
    // Keeps one file's last line apart from the next one's first when the final newline is
    // missing.
    out.write("\n");
  }
  return path;
}

namespace {

// The third of a /proc/sys/net/ipv4 triple: the most the kernel may buffer.
qint64 kernelMost(const char* name) {
  QFile f(QStringLiteral("/proc/sys/net/ipv4/") + name);
  if (!f.open(QIODevice::ReadOnly)) return qint64(8) << 20;
  // Tabs become single spaces first: "4096 131072 6291456" gives 6291456.
  const QList<QByteArray> v = f.readAll().simplified().split(' ');
  return v.size() == 3 ? v[2].toLongLong() : qint64(8) << 20;
}

// CPU time of the calling thread, so sleeping or waiting for a processor does not count.
qint64 threadNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

qint64 mostLetIn(qint64 max) {
  constexpr qint64 kMiB = 1 << 20;
  // With a 4 MiB bound and a 6 MiB kernel buffer this gives 12 MiB.
  return max + kMiB + kernelMost("tcp_rmem") + kMiB;
}

LoopProbe::LoopProbe() {
  last_ = threadNs();
  timer_.setInterval(2);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    const qint64 now = threadNs();
    // Work that holds the loop for 150 ms of CPU delays the next tick, which then records at least
    // 150 ms.
    longest_ = std::max(longest_, now - last_);
    last_ = now;
    ++turns_;
  });
  timer_.start();
}

long peakKiB() { return statusKiB("VmHWM:"); }
long residentKiB() { return statusKiB("VmRSS:"); }

bool resetPeak() {
  // Writing 5 sets the peak back to the current resident size; the flush makes a refused write
  // show in the result.
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return bool(f);
}

}  // namespace kolv::testing
