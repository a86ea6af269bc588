// The real kolvd for the host tests that sign in or pay through the real kolv.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include "kolv_run.h"

namespace kolv::test {

// The real kolvd on a socket in dir.
class Daemon {
 public:
  explicit Daemon(const QString& dir) : socket_(dir + "/kolvd.sock") {
    process_.start(KOLV_DAEMON, {"-socket", socket_, "-dir", dir + "/data", "-log", "-", "run"});
    QByteArray err;
    const QByteArray started = ", on " + socket_.toUtf8();
    up_ = waitUntil([&] {
      err += process_.readAllStandardError();
      return err.contains(started) || process_.state() == QProcess::NotRunning;
    }, kLimit) && err.contains(started);
  }
  ~Daemon() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished();
  }
  bool up() const { return up_; }
  QString socket() const { return socket_; }

 private:
  QString socket_;
  QProcess process_;
  bool up_ = false;
};

}  // namespace kolv::test
