// Child processes for the engine and the engine child: start with chosen
// standard streams, wait with a bound, signal without pid reuse races.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvcore {

struct Spawn {
  // What a standard stream of the child is connected to.
  static constexpr int kPipe = -1;    // a channel to us (stdin: a socket pair, so writes never raise SIGPIPE)
  static constexpr int kStdout = -2;  // stderr only: the same channel as stdout
  static constexpr int kNull = -3;    // /dev/null

  std::string path;               // a full path, or a name looked up on PATH
  std::vector<std::string> args;  // after argv[0]
  // "NAME=value" sets a value in the child's environment, "NAME" removes it.
  std::vector<std::string> env;
  bool cleanEnv = false;  // start from an empty environment instead of ours
  int in = kPipe;
  int out = kPipe;
  int err = kPipe;  // or a descriptor of ours that the child writes to directly
  // The child gets SIGKILL when this process dies. The fork then happens on
  // a thread that lives as long as the process, since the kernel ties the
  // signal to the forking thread. An exec that raises privileges (set-id
  // bits, file capabilities such as Debian's v2ray carries) clears that
  // signal for a user other than root, so such a child also gets a guard: a
  // small process that kills it once this process is gone.
  bool dieWithParent = false;
};

class Process {
 public:
  // Starts the program; on failure gives nullptr and the reason, and in
  // *cause the errno when the fork or the exec itself failed (else 0).
  static std::unique_ptr<Process> start(const Spawn& s, std::string* error, int* cause = nullptr);
  ~Process();  // kills and reaps a child that still runs

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int in() const { return in_; }  // -1 once closed
  int out() const { return out_; }
  int err() const { return err_; }
  void closeIn();

  // Waits for the end, without a bound when none is given; true once ended.
  bool wait(std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // Sends sig while the child has not been reaped; nothing afterwards.
  void signal(int sig);
  // "exit status 2", "signal: killed", or "" while running.
  std::string state() const;
  // Once ended: the exit status, or the signal number when signaled().
  int code() const;
  bool signaled() const;

 private:
  Process() = default;
  bool reap();
  void endGuard();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  pid_t guard_ = -1;  // the guard's process, while it runs
  int life_ = -1;     // the guard's end of input is our end
  int in_ = -1, out_ = -1, err_ = -1;
  mutable std::mutex mu_;
  bool ended_ = false;
  int code_ = 0;    // exit status, or the signal number
  bool signaled_ = false;
};

// A program run to its end.
struct Finished {
  int code = 0;  // exit status, or the signal number when signaled
  bool signaled = false;
  std::string out;  // standard output, when Spawn::out is kPipe
  std::string err;  // standard error, when Spawn::err is kPipe
};

// Starts the program, feeds it input, collects the streams set to kPipe and
// waits for its end. Feeding and draining go together so neither side stalls
// on a full pipe. A kPipe stdin is a pipe here, not a socket: tools open it by
// name (nft -f -). A name with no slash must be found on PATH. nullopt when
// it could not be started, with the reason and cause as Process::start gives.
std::optional<Finished> runToEnd(const Spawn& s, std::string_view input, std::string* error, int* cause = nullptr);

// Reads fd to its end and calls line with each line as it came, its '\n'
// kept; a last line without one comes as it is.
void readLines(int fd, const std::function<void(std::string_view)>& line);
// The same for several descriptors on one thread, each with its own lines;
// returns once all have ended.
struct LineSource {
  int fd;
  std::function<void(std::string_view)> line;
};
void readLines(const std::vector<LineSource>& sources);

// Writes all of data; a closed reader gives an error, never SIGPIPE.
bool writeAll(int fd, std::string_view data, std::string* error);

// The full path of a program: itself when it holds a slash, else found on PATH.
std::string findProgram(const std::string& name);

}  // namespace kolvcore
