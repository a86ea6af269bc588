// Shared pieces of the host's tests: a window manager, the notification
// area stand-in, small X tools, and a sandboxed QApplication main.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

struct xcb_connection_t;

inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kolv::test {

// Spins the event loop until pred() holds or the limit passes; gives pred().
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// The temporary root that HOME and the XDG folders point at for this run.
QString sandboxRoot();

// Runs a small tool to its end; its standard output, trimmed.
QString tool(const QString& program, const QStringList& arguments, int* code = nullptr);

// The id of the visible KOLV window of the process pid, once it shows within
// the limit; empty when it never does.
QString windowOf(qint64 pid, std::chrono::milliseconds limit);

// The top-level entries of a tray menu's layout (the second value of a
// GetLayout reply): each one's id and properties.
std::vector<std::pair<int, QVariantMap>> trayMenuEntries(const QVariant& layout);

// openbox on this test's display, ready once it owns the root's WM check.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  bool ready() const { return ready_; }

 private:
  QProcess process_;
  bool ready_ = false;
};

// The notification-area stand-in; items() lists "name/path" of each item.
class TrayWatcher {
 public:
  TrayWatcher();
  ~TrayWatcher();
  bool ready() const { return ready_; }
  QStringList items();

 private:
  QProcess process_;
  QString out_;
  bool ready_ = false;
};

// What windows ask of the window manager through the root window, seen as
// the manager sees it: a move or resize a window asks for starts at the
// pointer position its request names, and the manager takes it from there.
class RootRequests {
 public:
  RootRequests();
  ~RootRequests();
  RootRequests(const RootRequests&) = delete;
  RootRequests& operator=(const RootRequests&) = delete;
  // The start point of the next _NET_WM_MOVERESIZE, once one came.
  std::optional<QPoint> nextMoveResize(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  xcb_connection_t* c_ = nullptr;
  unsigned moveResize_ = 0;
};

}  // namespace kolv::test
