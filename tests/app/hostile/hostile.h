// Starts the hostile server (hostile_server.cpp) for a test or benchmark and
// asks it what it handed out; probes the calling thread's event loop and
// reads back the process's memory. Blocking calls: the server runs in a
// process of its own, so its buffers never count as ours.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkReply>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <optional>

namespace kolv::testing {

class HostileServer {
 public:
  // Throws std::runtime_error when the server does not come up.
  HostileServer();
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // The PEM file of its test CA.
  QString caPath() const;
  // "https://127.0.0.1:<port>" + path, and the same over plain HTTP.
  QString https(const QString& path) const;
  QString http(const QString& path) const;
  // What the server handed out for the path of url, over every request to
  // it, once it answers none of them any more: body bytes (-1 when it still
  // answers after 30 s) and the number of requests it answered with a body.
  struct Sent {
    qint64 bytes = -1;
    int requests = 0;
  };
  Sent sent(const QString& url);

 private:
  QTemporaryDir dir_;
  QProcess process_;
  int securePort_ = 0;
  int plainPort_ = 0;
};

// What a reader bounded to max bytes may have let a server hand out: max,
// the read-ahead of Qt's network thread (at most 1 MiB), and what the kernel
// buffers on the way (the server's own send buffers are small). An unbounded
// reader takes hundreds of MiB while the app's thread is stopped.
qint64 mostLetIn(qint64 max);

// The longest stretch the app's thread worked without coming back to its
// event loop, measured as the thread's own processor time between two turns
// of a fast timer: what a tap would wait for, however loaded the machine is
// (time the thread waits for a processor does not count).
class LoopProbe : public QObject {
 public:
  LoopProbe();
  qint64 longestMs() const { return longest_ / 1000000; }
  int turns() const { return turns_; }

 private:
  QTimer timer_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
  int turns_ = 0;
};

// Writes one PEM file into dir that holds every CA of the files given, for a
// test that trusts the service double and the hostile server at once.
QString joinedCa(const QString& dir, const QStringList& pems);

// This process's peak resident memory in KiB since the last resetPeak(), and
// its resident memory now.
long peakKiB();
long residentKiB();
// Starts a new peak from the memory in use now; false where the kernel
// cannot (then peakKiB() is the peak since the start).
bool resetPeak();

// How far above what was in use before the peak went while run ran, in MiB;
// none where the kernel keeps no fresh peak.
template <typename F>
std::optional<double> growthMiB(F&& run) {
  const long before = kolv::testing::residentKiB();
  const bool fresh = kolv::testing::resetPeak();
  run();
  if (!fresh) return std::nullopt;
  return double(kolv::testing::peakKiB() - before) / 1024.0;
}

// The app's thread busy elsewhere, as on a loaded machine: the first time
// each reply's body comes to it, it stops for half a second. Qt's network
// thread goes on meanwhile; what it may read ahead is all a bounded reader
// may hold for that, where an unbounded one holds what that thread read.
class BusyThread : public QObject {
 public:
  BusyThread() { QCoreApplication::instance()->installEventFilter(this); }
  ~BusyThread() override { QCoreApplication::instance()->removeEventFilter(this); }
  int stops() const { return stops_; }

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    // The body comes from the network thread as queued calls on the reply,
    // after the call that brought its status (of the last request, when it
    // followed a redirect).
    if (event->type() != QEvent::MetaCall) return false;
    auto* reply = qobject_cast<QNetworkReply*>(target);
    if (!reply || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 ||
        reply->property("kolvStopped").toBool())
      return false;
    reply->setProperty("kolvStopped", true);
    ++stops_;
    QThread::msleep(500);
    return false;
  }

 private:
  int stops_ = 0;
};

}  // namespace kolv::testing
