// The engine child: `kolvd core` runs the engine on the one order line it
// reads and reports through marker lines; the daemon's handle starts it,
// reads the markers and stops it (closing its input is the request to stop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/result.h"

namespace kolvcore {
class Process;
}

namespace kolvd {

// The child's bounded record of its own last log output.
class lastWords {
 public:
  static constexpr size_t kKeep = 16384;
  // Keeps the last kKeep bytes; always takes all of data.
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu;
  std::string text;
};

// Every run of blanks, tabs and line ends becomes one blank; no blanks at
// either end.
std::string oneLine(std::string_view s);

// The text the error marker carries for an engine start error.
std::string startTrouble(const std::string& error, const lastWords& words);

// `kolvd core`: the order on in, markers on out, the engine's log on err.
// The exit code: 0 after a stop that followed "up", 1 when the engine did
// not start (or ended by itself), 2 without a usable order.
int runCore(int in = 0, int out = 1, int err = 2);

// Ends a start that is still on its way, from any thread: the start's wait
// for its child ends at once and the child is killed.
class StartAbort {
 public:
  void fire();
  bool fired() const;
  // What fire runs (at once when it has fired already); nullptr lets go.
  void onFire(std::function<void()> hook);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::function<void()> hook_;
};

// How long a start waits for the child's "up", and how long a stop waits for
// its end before it is killed.
inline constexpr std::chrono::seconds kStartBound{30};
inline constexpr std::chrono::seconds kStopBound{8};

// The text of a start that a stop ended.
inline constexpr const char* kStartStopped = "the start was ended by a stop";

// What every person's window may be shown of a failed start's error: the
// daemon's own words. The engine's text can carry what a user wrote into the
// configuration (a transport name, a tag), so only its kind is said.
std::string troubleKind(const std::string& error);

class Spare;

// The daemon's handle of one engine child.
class core {
 public:
  ~core();

  // What the child last said: its last marker other than "up" ("down",
  // "error ..."), else its exit state ("exit status 2").
  std::string said() const;
  // Closes the child's input (once), waits up to bound from that request,
  // then kills it; returns once it has ended. Any number of tasks may call
  // it.
  void stop(std::chrono::milliseconds bound = kStopBound);
  // The first half of stop: asks the child to end (closes its input, once)
  // and returns at once, so other work can go on while it winds down.
  void askStop();
  // stop for a child whose process holds nothing of the system's (no
  // capture): returns once it said "down", its engine and its ports gone,
  // while its process still winds down; else once it ended (stop's bound).
  void stopEngine(std::chrono::milliseconds bound = kStopBound);
  // Raised once: the child has ended and its output is read to the end.
  bool done() const;
  void waitDone() const;
  bool waitDone(std::chrono::milliseconds bound) const;
  // Runs then on the thread that raises done, right after it; false (and
  // then is dropped) when done was raised already.
  bool whenDone(std::function<void()> then);

  struct State;

 private:
  friend Result<std::shared_ptr<core>> startCore(const std::string&, const std::string&, int,
                                                 std::chrono::milliseconds, StartAbort*, bool*,
                                                 const std::function<void()>&, Spare*, std::optional<uid_t>);
  friend Result<std::shared_ptr<core>> launch(const std::string&, int);
  friend class Spare;
  std::shared_ptr<State> s_;
};

// Starts `exe core` with its standard error on logFd and its reader, and
// sends nothing: the child waits for its order.
Result<std::shared_ptr<core>> launch(const std::string& exe, int logFd);

// One `kolvd core` started ahead and waiting for its order, so that a start
// costs the engine's exec alone. Until its order comes it holds no port, no
// record and no engine. It is the daemon's child like any other: it ends
// with the daemon by its parent-death signal, and by the end of its input
// (the daemon's end of the channel) should that come first. After each use
// another is made, on a thread of its own once the start has settled.
class Spare {
 public:
  Spare(std::string exe, int logFd);
  ~Spare();  // as close

  // Makes one in the background unless one waits or is on its way.
  void refill();
  // Ends the waiting one, waits for its end and makes no more.
  void close();

  struct Shared;

 private:
  friend Result<std::shared_ptr<core>> startCore(const std::string&, const std::string&, int,
                                                 std::chrono::milliseconds, StartAbort*, bool*,
                                                 const std::function<void()>&, Spare*, std::optional<uid_t>);
  // The waiting child when a fresh start would give the same one (the same
  // program file, the same log); null otherwise.
  std::shared_ptr<core> take(const std::string& exe, int logFd);

  std::shared_ptr<Shared> s_;
};

// The logFd that stands for the daemon's own log (log.h).
inline constexpr int kTheLog = -2;

// Starts `exe core` with its standard error on logFd (or takes the spare's
// waiting one), sends the order and waits for "up" (at most startBound, or
// until abort fires): a running child, or the error with no child left
// running. captured, when given, tells whether the child began to bring a
// whole-computer capture up (so that what it may have left needs
// clearing). meanwhile, when given, runs on this thread once the order is
// on its way, while the child starts. spare, when given, is refilled once
// the start has settled. person, when given, is the uid of the tunnel's own
// person, whose connections the child's proxy front serves as theirs (the
// child's own user otherwise).
Result<std::shared_ptr<core>> startCore(const std::string& exe, const std::string& config, int logFd,
                                        std::chrono::milliseconds startBound = kStartBound,
                                        StartAbort* abort = nullptr, bool* captured = nullptr,
                                        const std::function<void()>& meanwhile = nullptr,
                                        Spare* spare = nullptr, std::optional<uid_t> person = std::nullopt);

}  // namespace kolvd
