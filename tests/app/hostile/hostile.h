// Starts the hostile server (hostile_server.cpp) for a test or benchmark and
// reads back the memory of the calling process. Blocking calls: the server
// runs in a process of its own, so its buffers never count as ours.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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

 private:
  QTemporaryDir dir_;
  QProcess process_;
  int securePort_ = 0;
  int plainPort_ = 0;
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

}  // namespace kolv::testing
