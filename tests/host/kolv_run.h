// One run of the real kolv program for a test, ended at the test's close.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>

#include "host_testing.h"

namespace kolv::test {

// The real program builds its whole root screen; the machine may be busy.
inline constexpr std::chrono::seconds kLimit{45};

class Kolv {
 public:
  explicit Kolv(const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(KOLV_PROGRAM), arguments);
    process_.waitForStarted();
  }
  ~Kolv() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!waitUntil([this] { return process_.state() == QProcess::NotRunning; }, std::chrono::seconds(10)))
      process_.kill();
    process_.waitForFinished();
  }
  Kolv(const Kolv&) = delete;
  Kolv& operator=(const Kolv&) = delete;

  bool running() const { return process_.state() == QProcess::Running; }
  qint64 pid() const { return process_.processId(); }
  bool ended() {
    return waitUntil([this] { return process_.state() == QProcess::NotRunning; }, kLimit);
  }
  // The exit code of a normal end, else -1.
  int code() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
  QString output() {
    out_ += QString::fromUtf8(process_.readAll());
    return out_;
  }

 private:
  QProcess process_;
  QString out_;
};

}  // namespace kolv::test
