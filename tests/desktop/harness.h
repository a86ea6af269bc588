// Helpers for the daemon's tests: temporary folders, the real kolvd program
// on a socket of its own, and a line client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/system.h"

namespace kolvtest {

// Only for a program that hangs: past the daemon's own bounds (an engine's
// start may take 30 s, its stop 16 s) and past what its synced writes take
// on a busy machine's disk (seconds each, several in a start), so a daemon
// that is slow, not stuck, never fails a test.
inline constexpr std::chrono::seconds kHang{90};

// A fresh folder, removed with everything below it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The system side's folders all below tmp, with no netlink, and the
// person 1000 logged on.
kolvd::SystemSetup sandboxSetup(const TempDir& tmp);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// kolvd with its standard error on a pipe.
class Daemon {
 public:
  // Runs kolvd (or program) with exactly these arguments and extra
  // environment entries.
  explicit Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& program = "", const std::function<void()>& beforeExec = {});
  ~Daemon();
  // "run" on socket in dir with the log on standard error; waits for the start line.
  static std::unique_ptr<Daemon> serve(const TempDir& tmp);

  // The next standard error line that contains text, or nullopt when the
  // program closed it first (or after a generous bound).
  std::optional<std::string> lineWith(const std::string& text);
  // Everything left on standard error until the program ends.
  std::string rest();
  // The exit code (or 128 + signal).
  int wait();
  pid_t pid() const { return pid_; }
  std::string socket, dir;

 private:
  bool readMore();
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buf_;
  bool waited_ = false;
  int code_ = -1;
};

// Runs kolvd to its end; gives the exit code and what it wrote.
struct Ran {
  int code;
  std::string out, err;
};
Ran runKolvd(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             const std::string& program = "");

// A client of a control socket that reads whole lines.
class Client {
 public:
  explicit Client(const std::string& socket);
  explicit Client(int fd) : fd_(fd) {}
  ~Client();
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  void shutdownWrite();
  // The next line without its line feed; nullopt at the end of the stream.
  std::optional<std::string> line();
  // A whole line that has come already or comes within wait; nullopt else.
  std::optional<std::string> lineWithin(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  std::string buf_;
};

// One request line and its reply line.
std::string ask(const std::string& socket, const std::string& request);

// A start request for config, without its line feed.
std::string startRequest(int id, const std::string& config, bool verbose = false);
// A text of a reply, or of the status that an event or a state reply carries.
std::string field(const std::string& line, const char* key);
// The next status line of that state on an events connection; "" when the
// stream ends first.
std::string nextState(Client& events, const std::string& state);

// n connections to socket made by a child process running as uid, so that
// the daemon sees that user on each; empty when they could not be made. The
// socket's folders must be open to that user.
std::vector<std::unique_ptr<Client>> connectAs(uid_t uid, const std::string& socket, size_t n);

// The resident memory of a process in KiB (VmRSS), and the most it had so
// far (VmHWM); -1 when unknown.
long rssKiB(pid_t pid);
long peakKiB(pid_t pid);

}  // namespace kolvtest
