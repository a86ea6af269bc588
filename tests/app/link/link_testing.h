// Shared pieces of the daemon-link tests: the scripted stand-in daemon
// program and the app's debug lines. Each test runs in a process of its own
// (the request counter and the state stream last for the whole run).
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "app/link/desktop_vpn.h"
#include "harness.h"

// Readable values in test failures.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[' << l.join(", ").toStdString() << ']';
}
inline void PrintTo(const QJsonValue& v, std::ostream* os) {
  *os << QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

namespace kolv {
inline void PrintTo(const VpnStatus& s, std::ostream* os) {
  *os << s.state.toStdString() << "/" << s.error.value_or("-").toStdString() << "/" << s.since;
}
inline void PrintTo(const VpnNetwork& n, std::ostream* os) {
  *os << n.type.toStdString() << "/" << n.iface.toStdString();
}
}  // namespace kolv

namespace kolv::test {

// Points the app at the stand-in program with a fresh script folder.
class StandIn {
 public:
  StandIn() {
    qputenv("KOLV_STANDIN_DIR", dir_.path().toUtf8());
    DesktopVpn::settings().daemonPath = QStringLiteral(KOLV_STANDIN);
    DesktopVpn::settings().daemonArgs = {};
  }
  ~StandIn() { qunsetenv("KOLV_STANDIN_DIR"); }

  // A script file: "relay", "relay.N" or "version".
  void write(const QString& name, const QString& text) const {
    QFile f(dir_.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
  }

  // What the stand-in did so far, one entry a line.
  QStringList log() const {
    QFile f(dir_.filePath("log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    lines.removeAll(QString());
    return lines;
  }

  QStringList requests() const { return log().filter(QRegularExpression("^< ")); }

  // The process id of relay n (from 1), 0 before it started.
  qint64 relayPid(int n) const {
    for (const QString& l : log()) {
      const QStringList w = l.split(' ');
      if (w.size() == 3 && w[0] == "relay" && w[1].toInt() == n) return w[2].toLongLong();
    }
    return 0;
  }

 private:
  QTemporaryDir dir_;
};

// The process is gone, also as a zombie: killed and reaped.
inline bool gone(qint64 pid) { return !QFile::exists("/proc/" + QString::number(pid)); }

// The DesktopError text the task fails with.
template <typename T>
QString failureOf(QCoro::Task<T>&& task) {
  try {
    await(std::move(task));
  } catch (const DesktopError& e) {
    return e.message;
  }
  return "(no failure)";
}

// Listens to the state stream as the model does: at each "off" it reads the
// flag and clears it.
struct Follower {
  Follower() {
    QObject::connect(DesktopVpn::states(), &VpnStates::status, &context, [this](const VpnStatus& s) {
      statuses.push_back(s);
      if (s.state != "off") return;
      flags.push_back(DesktopVpn::interrupted);
      DesktopVpn::interrupted = false;
    });
  }
  QStringList states() const {
    QStringList r;
    for (const auto& s : statuses) r << s.state;
    return r;
  }
  QObject context;  // ends the listening with the test
  std::vector<VpnStatus> statuses;
  std::vector<bool> flags;
};

// Collects the app's debug lines for the length of a test.
class DebugLines {
 public:
  DebugLines() {
    lines().clear();
    previous_ = qInstallMessageHandler(&DebugLines::handle);
  }
  ~DebugLines() { qInstallMessageHandler(previous_); }

  static QStringList& lines() {
    static QStringList l;
    return l;
  }

 private:
  static void handle(QtMsgType, const QMessageLogContext&, const QString& msg) {
    lines().append(msg);
  }
  QtMessageHandler previous_;
};

}  // namespace kolv::test
