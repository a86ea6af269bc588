// A short-lived program started as a child without a copy of this process.
// QProcess forks: in a large GUI process the fork copies the page tables on
// the event loop's thread (one to several milliseconds on a busy machine,
// with copy-on-write faults after it), in the middle of whatever the user
// waits for. posix_spawn starts the program with vfork semantics instead, and
// the end is heard on the event loop through a pidfd.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <vector>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace kolv {

// The programs this process starts are the person's (the browser, the
// daemon's proxy-changed), so they get the environment the person gave this
// process, not what it set for itself. Before it changes a variable for
// itself, the process gives its earlier value back here (none: unset).
void giveBackToChildren(const QByteArray& name, std::optional<QByteArray> value);
// The environment a started program gets, as NAME=value entries: this
// process's own with every given-back value in place. In a build for tests,
// the test setting KOLV_PERSON_ENV (a JSON object of names to texts, or to
// null for unset) gives back what a demo changed for this process alone.
std::vector<QByteArray> childEnvironment();

class Spawned : public QObject {
  Q_OBJECT

 public:
  // Most of the standard output that is kept; the rest is read and dropped.
  static constexpr qsizetype kOutputLimit = 64 * 1024;

  // Starts program (a path: no shell and no search) with args, in the
  // environment of childEnvironment(), standard input and error on /dev/null, standard output kept when keepOutput, else
  // on /dev/null; signals at their defaults and none blocked. Throws
  // std::runtime_error with the system's text when it cannot start (missing,
  // not executable).
  Spawned(const QString& program, const QStringList& args, bool keepOutput = false);
  // One still running is killed and reaped: no child outlives its owner
  // unless the owner lets it (an owner that deletes itself once it ended).
  ~Spawned() override;

  pid_t pid() const { return pid_; }
  bool running() const { return running_; }
  // After the end: whether it exited by itself, and with which code.
  bool exited() const { return exited_; }
  int exitCode() const { return code_; }
  // Its standard output, up to the limit.
  QByteArray output() const { return output_; }

  // SIGKILL; the end follows as for any other.
  void kill();
  // Waits for the end; false when limit passed first (it still runs).
  QCoro::Task<bool> ended(std::chrono::milliseconds limit);

 signals:
  void finished();

 private:
  void reap();
  void readOutput();
  void closeAll();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  bool running_ = false;
  bool exited_ = false;
  int code_ = -1;
  QByteArray output_;
  QSocketNotifier* ending_ = nullptr;
  QSocketNotifier* reading_ = nullptr;
  QTimer* poll_ = nullptr;  // where no pidfd can be had
};

}  // namespace kolv
