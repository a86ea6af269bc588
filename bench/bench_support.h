// What the bench programs share: clocks and /proc figures, medians and
// percentiles, a kolvd of their own, and programs timed to their first
// frame under an Xvfb of their own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kolvbench {

inline long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One line from fd without its line feed; what came before a time-out or the end.
inline std::string readLine(int fd, int timeoutMs) {
  std::string out;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return out;
    if (read(fd, &c, 1) != 1 || c == '\n') return out;
    out += c;
  }
}

// A figure of /proc/<pid>/status by its key ("VmRSS:", "VmHWM:", "Threads:"), or -1.
inline long statusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == field) {
      long value = -1;
      f >> value;
      return value;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

inline long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

// The machine's load over the last minute, for the goal lines: on a shared
// machine a ratio means little without it.
inline double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = -1;
  f >> one;
  return one;
}

// Whether a graphics node is there, as the host asks before it probes
// OpenGL: without one it draws in software.
inline bool graphicsHardware() {
  DIR* dri = opendir("/dev/dri");
  if (!dri) return false;
  bool found = false;
  while (dirent* e = readdir(dri))
    if (std::strncmp(e->d_name, "renderD", 7) == 0 || std::strncmp(e->d_name, "card", 4) == 0) found = true;
  closedir(dri);
  return found;
}

// "min/median/max" of the figures, each in form.
inline std::string minMedianMax(std::vector<double> v, const char* form = "%.0f") {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  std::string out;
  for (double x : {v.front(), v[v.size() / 2], v.back()}) {
    char one[64];
    std::snprintf(one, sizeof one, form, x);
    out += (out.empty() ? "" : "/") + std::string(one);
  }
  return out;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// A connection to the Unix socket at path, or -1.
inline int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path past what an address holds (a deep temporary folder) is named
  // through its folder's descriptor, as the daemon does.
  std::string name = path;
  int dir = -1;
  const size_t cut = path.rfind('/');
  if (path.size() >= sizeof a.sun_path && cut != std::string::npos) {
    dir = ::open(path.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    name = "/proc/self/fd/" + std::to_string(dir) + path.substr(cut);
  }
  std::strncpy(a.sun_path, name.c_str(), sizeof a.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (dir >= 0) ::close(dir);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of s; false once the peer has gone.
inline bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a starting kolvd's log from fd until its start line; the rest of the
// log is drained on a thread of its own. False when the log ended first.
inline bool awaitStartLine(int fd) {
  std::string seen;
  char buf[1024];
  ssize_t n;
  while (seen.find(", on ") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    seen.append(buf, static_cast<size_t>(n));
  std::thread([fd] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  }).detach();
  return seen.find(", on ") != std::string::npos;
}

// Runs the kolvd at program on socket with its data in dir/data; its pid
// once its start line is out, else -1. The rest of its log is drained.
inline pid_t startKolvd(const char* program, const std::string& dir, const std::string& socket) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::execl(program, program, "-socket", socket.c_str(), "-dir", (dir + "/data").c_str(), "-log",
            "-", "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  if (awaitStartLine(p[0])) return pid;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Starts an Xvfb of its own (its display comes back over a fifo in dir) and
// points this process's X and Qt at it; its pid, or -1.
inline pid_t startXvfb(const std::string& dir) {
  const std::string fifo = dir + "/display";
  mkfifo(fifo.c_str(), 0600);
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    dup2(fd, 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const int fd = open(fifo.c_str(), O_RDONLY);
  const std::string display = readLine(fd, 10000);
  close(fd);
  if (display.empty()) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return -1;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return xvfb;
}

struct Run {
  double ms = -1;
  long rss = -1;
  // The CPU time its threads had used by then (where the bench reads it).
  double cpuMs = -1;
};

// The CPU time the threads of pid that still run have used, in ms, from
// the scheduler's own count (nanoseconds, where /proc/<pid>/stat counts
// in ticks of 10 ms); -1 when it cannot be read.
inline double threadsCpuMs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  long long ns = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
    long long run = 0;
    if (f >> run) ns += run;
  }
  closedir(dir);
  return double(ns) / 1e6;
}

// Starts program with hook preloaded (it writes the time of the frame it
// waits for to KOLV_BENCH_FD): the time to that frame and, with idleMs >= 0,
// the resident memory after idling that long; then stops it with stop.
// prepare runs in the child just before the exec.
template <class Prepare>
Run firstFrame(const char* program, const char* hook, int idleMs, int stop, Prepare prepare) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("LD_PRELOAD", hook, 1);
    setenv("KOLV_BENCH_FD", std::to_string(fds[1]).c_str(), 1);
    prepare();
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Run run;
  const std::string line = readLine(fds[0], 30000);
  if (!line.empty()) run.ms = double(std::atoll(line.c_str()) - start) / 1e6;
  if (idleMs >= 0) {
    poll(nullptr, 0, idleMs);
    run.rss = rssKiB(pid);
  }
  kill(pid, stop);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  return run;
}

}  // namespace kolvbench
