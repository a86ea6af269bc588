#include "kolvcore/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_UNPOISON_MEMORY_REGION
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

// The child that shares our memory runs on a stack of ours that no
// sanitizer knows as one: their checks stay out of its code.
#define KOLV_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_thread))

namespace kolvcore {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Runs jobs on one thread that lives until the process ends (see dieWithParent).
void onKeeper(const std::function<void()>& job) {
  // Never destroyed: the keeper still waits on them while the process exits.
  struct Keeper {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>*> jobs;
  };
  static Keeper* k = [] {
    auto* keeper = new Keeper();
    std::thread([keeper] {
      while (true) {
        std::unique_lock lock(keeper->mu);
        keeper->cv.wait(lock, [&] { return !keeper->jobs.empty(); });
        auto* j = keeper->jobs.front();
        keeper->jobs.pop_front();
        lock.unlock();
        (*j)();
      }
    }).detach();
    return keeper;
  }();
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::function<void()> wrapped = [&] {
    job();
    std::lock_guard g(doneMu);
    done = true;
    doneCv.notify_one();
  };
  {
    std::lock_guard g(k->mu);
    k->jobs.push_back(&wrapped);
  }
  k->cv.notify_one();
  std::unique_lock lock(doneMu);
  doneCv.wait(lock, [&] { return done; });
}

std::vector<std::string> childEnv(const std::vector<std::string>& changes, bool clean) {
  std::vector<std::string> env;
  for (char** e = environ; !clean && e && *e; ++e) env.emplace_back(*e);
  for (const std::string& c : changes) {
    std::string name = c.substr(0, c.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One write to a pipe whose reader may be gone: SIGPIPE is held back on this
// thread and the one this write raises is swallowed.
ssize_t writeNoPipe(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data.data(), data.size());
  int e = errno;
  if (n < 0 && e == EPIPE && !wasPending) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipeSet, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

// The kernel gives such an exec new credentials and drops the child's
// parent-death signal with them. For root only set-id bits do: a file's
// capabilities give root nothing it lacks, and the signal stays. (The guard
// is a fork and a hand-over before every engine start, on the way to "on".)
bool raisesPrivileges(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_mode & (S_ISUID | S_ISGID)) return true;
  if (::getuid() == 0) return false;
  return ::getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0;
}

// Closes every descriptor but a and b.
void keepOnly(int a, int b) {
  auto lo = static_cast<unsigned>(std::min(a, b)), hi = static_cast<unsigned>(std::max(a, b));
  if (lo > 0) ::syscall(SYS_close_range, 0U, lo - 1, 0U);
  if (hi > lo + 1) ::syscall(SYS_close_range, lo + 1, hi - 1, 0U);
  ::syscall(SYS_close_range, hi + 1, ~0U, 0U);
}

// The guard of a child that lost its parent-death signal: a fork without an
// exec, so async-signal-safe calls only. It ends when the child ends, and
// kills the child when life reads its end: every copy of the write end is
// ours, so that happens when this process is gone, however it died.
[[noreturn]] void guard(int life, int pidfd) {
  // Only the child's end or ours ends the guard; a terminal's signals go to
  // the child themselves.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  keepOnly(life, pidfd);
  while (true) {
    pollfd p[2] = {{life, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && p[1].revents) ::_exit(0);
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::_exit(0);
  }
}

// What a new child needs before its exec; it may share our memory, so it
// reads this and writes nothing of ours.
struct ChildSetup {
  char** argv;
  char** envp;
  int want[3];  // descriptor numbers for 0, 1 and 2 (-2: /dev/null, -4: stdout's)
  int reportFd;
  bool dieWithParent;
  pid_t parent;
  int goIn, goOut;  // a guarded child waits on goIn before its exec
  const cpu_set_t* wide = nullptr;  // the processors to exec with, when we pinned the child
  pid_t forker = 0;                 // the pinned thread that waits for our exec
};

constexpr size_t kChildStack = 64 * 1024;

#ifdef __SANITIZE_THREAD__
// The thread sanitizer keeps its state per thread in our memory: a child
// that shares it would change the forking thread's state as it runs.
constexpr bool kOwnMemory = true;
#else
constexpr bool kOwnMemory = false;
#endif

// The child's failure before its exec: the reason to our end, and out.
[[noreturn]] KOLV_CHILD_CODE void childDies(int rfd, int e) {
  (void)!::write(rfd, &e, sizeof e);
  ::_exit(127);
}

// The child up to its exec: async-signal-safe calls only.
[[noreturn]] KOLV_CHILD_CODE void childMain(ChildSetup* c) {
  int rfd = c->reportFd <= 2 ? ::fcntl(c->reportFd, F_DUPFD_CLOEXEC, 3) : c->reportFd;
  if (c->dieWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childDies(rfd, errno);
    if (::getppid() != c->parent) ::_exit(127);
  }
  if (c->goIn >= 0) {
    ::close(c->goOut);
    char ch;
    ssize_t got;
    do {
      got = ::read(c->goIn, &ch, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);  // no guard came: we are killed anyway
  }
  // Signals blocked or ignored here are not the child's business; the
  // handlers go before the mask opens.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Move every source out of the 0..2 range first so dup2 never clobbers one.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = c->want[i];
    if (c->want[i] == -2) {
      src[i] = ::open("/dev/null", O_RDWR);
      if (src[i] < 0) childDies(rfd, errno);
    }
    if (src[i] >= 0 && src[i] <= 2) {
      src[i] = ::fcntl(src[i], F_DUPFD, 3);
      if (src[i] < 0) childDies(rfd, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    int from = src[i] == -4 ? 1 : src[i];
    if (from < 0) continue;
    if (::dup2(from, i) < 0) childDies(rfd, errno);
  }
  // Everything else goes; the report pipe closes itself on a good exec.
  auto report = static_cast<unsigned>(rfd);
  if (report > 3) ::syscall(SYS_close_range, 3U, report - 1, 0U);
  ::syscall(SYS_close_range, report + 1, ~0U, 0U);
  if (c->wide) {
    // The thread that waits for our exec gets its processors back first:
    // pinned, it could only go on where we run, after we have blocked.
    ::sched_setaffinity(c->forker, sizeof *c->wide, c->wide);
    ::sched_setaffinity(0, sizeof *c->wide, c->wide);
  }
  ::execve(c->argv[0], c->argv, c->envp);
  childDies(rfd, errno);
  ::_exit(127);
}

KOLV_CHILD_CODE int cloneEntry(void* arg) { childMain(static_cast<ChildSetup*>(arg)); }

}  // namespace

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return name;
}

std::unique_ptr<Process> Process::start(const Spawn& s, std::string* error, int* cause) {
  if (cause) *cause = 0;
  std::string path = findProgram(s.path);
  std::vector<std::string> args;
  args.push_back(path);
  args.insert(args.end(), s.args.begin(), s.args.end());
  std::vector<std::string> env = childEnv(s.env, s.cleanEnv);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Our ends and the child's ends of the three streams.
  int ours[3] = {-1, -1, -1}, theirs[3] = {-1, -1, -1};
  int report[2] = {-1, -1};
  auto fail = [&](const std::string& what) {
    for (int i = 0; i < 3; ++i) {
      closeFd(ours[i]);
      closeFd(theirs[i]);
    }
    closeFd(report[0]);
    closeFd(report[1]);
    if (error) *error = what;
    return nullptr;
  };
  if (s.in == Spawn::kPipe) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail("socketpair: " + errnoText(errno));
    ours[0] = sv[0];
    theirs[0] = sv[1];
    ::shutdown(sv[0], SHUT_RD);
  }
  for (int i = 1; i < 3; ++i) {
    int mode = i == 1 ? s.out : s.err;
    if (mode == Spawn::kPipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
      ours[i] = p[0];
      theirs[i] = p[1];
    }
  }
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  // A guarded child waits before its exec until its guard watches.
  const bool guarded = s.dieWithParent && raisesPrivileges(path);
  int go[2] = {-1, -1};
  if (guarded && ::pipe2(go, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));

  // Descriptor numbers the child puts on 0, 1 and 2 (-2: /dev/null, -4: stdout's).
  int want[3];
  want[0] = s.in == Spawn::kPipe ? theirs[0] : s.in == Spawn::kNull ? -2 : s.in;
  want[1] = s.out == Spawn::kPipe ? theirs[1] : s.out == Spawn::kNull ? -2 : s.out;
  want[2] = s.err == Spawn::kPipe ? theirs[2] : s.err == Spawn::kNull ? -2 : s.err == Spawn::kStdout ? -4 : s.err;
  ChildSetup setup{argv.data(), envp.data(), {want[0], want[1], want[2]}, report[1], s.dieWithParent, ::getpid(),
                   go[0], go[1]};
  pid_t pid = -1;
  int forkErrno = 0;
  auto doFork = [&] {
    if (guarded || kOwnMemory) {
      // The child waits for its guard before its exec, so we must run on.
      pid = ::fork();
      if (pid == 0) childMain(&setup);
      forkErrno = errno;
      return;
    }
    // A child that shares our memory until its exec: no copy of our page
    // tables. It is born on the processor this thread gives up while it
    // waits, not queued on another one (milliseconds on a busy machine),
    // and gets our processors back just before its exec. Every signal stays
    // blocked until the child has put its handlers back to the defaults, so
    // none of ours runs on its stack.
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      forkErrno = errno;
      return;
    }
    // Pages an earlier stack had may still be marked as its frames.
    ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
    cpu_set_t wide;
    bool pinned = false;
    if (::sched_getaffinity(0, sizeof wide, &wide) == 0) {
      int cpu = ::sched_getcpu();
      if (cpu >= 0 && cpu < CPU_SETSIZE) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
      }
    }
    if (pinned) {
      setup.wide = &wide;
      setup.forker = ::gettid();
    }
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::clone(cloneEntry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    forkErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pinned) ::sched_setaffinity(0, sizeof wide, &wide);
    ::munmap(stack, kChildStack);
  };
  // The parent-death signal follows the thread that forks: this process's
  // first thread lives as long as the process, any other goes to the keeper.
  if (s.dieWithParent && ::gettid() != ::getpid()) {
    onKeeper(doFork);
  } else {
    doFork();
  }
  if (pid < 0) {
    closeFd(go[0]);
    closeFd(go[1]);
    if (cause) *cause = forkErrno;
    return fail("fork/exec " + path + ": " + errnoText(forkErrno));
  }

  int pidfd = pidfdOpen(pid);
  pid_t guardPid = -1;
  int life[2] = {-1, -1};
  if (guarded) {
    closeFd(go[0]);
    std::string why;
    if (pidfd < 0) why = "pidfd_open: " + errnoText(errno);
    else if (::pipe2(life, O_CLOEXEC) != 0) why = "pipe: " + errnoText(errno);
    else if ((guardPid = ::fork()) < 0) why = "fork: " + errnoText(errno);
    if (guardPid == 0) guard(life[0], pidfd);
    closeFd(life[0]);
    if (why.empty() && ::write(go[1], "g", 1) != 1) why = "write: " + errnoText(errno);
    closeFd(go[1]);
    if (!why.empty()) {
      // Never a child that could outlive us unguarded.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (guardPid > 0) {
        closeFd(life[1]);
        while (::waitpid(guardPid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      closeFd(pidfd);
      return fail("guard: " + why);
    }
  }

  closeFd(report[1]);
  for (int& fd : theirs) closeFd(fd);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidfd_ = pidfd;
  p->guard_ = guardPid;
  p->life_ = life[1];
  p->in_ = ours[0];
  p->out_ = ours[1];
  p->err_ = ours[2];
  if (n > 0) {
    p->wait();
    if (error) *error = "fork/exec " + path + ": " + errnoText(childErrno);
    if (cause) *cause = childErrno;
    return nullptr;
  }
  return p;
}

Process::~Process() {
  if (!reap()) {
    signal(SIGKILL);
    wait();
  }
  closeIn();
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
}

void Process::closeIn() {
  std::lock_guard g(mu_);
  closeFd(in_);
}

// Never blocks: waiting happens in poll without the lock, so signal() can
// always get through while another thread waits.
bool Process::reap() {
  std::lock_guard g(mu_);
  if (ended_) return true;
  siginfo_t info{};
  int r;
  do {
    r = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: someone else reaped it; it has ended all the same.
    ended_ = errno == ECHILD;
    if (ended_) endGuard();
    return ended_;
  }
  if (info.si_pid == 0) return false;
  ended_ = true;
  signaled_ = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  code_ = info.si_status;
  endGuard();
  return true;
}

// The guard sees the child's end as well and is gone in a moment.
void Process::endGuard() {
  closeFd(life_);
  if (guard_ > 0) {
    while (::waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  guard_ = -1;
}

bool Process::wait(std::optional<std::chrono::milliseconds> bound) {
  auto until = std::chrono::steady_clock::now() + bound.value_or(std::chrono::milliseconds(0));
  while (!reap()) {
    int ms = -1;
    if (bound) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

void Process::signal(int sig) {
  std::lock_guard g(mu_);
  if (ended_) return;
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  } else {
    ::kill(pid_, sig);
  }
}

std::string Process::state() const {
  std::lock_guard g(mu_);
  if (!ended_) return "";
  if (!signaled_) return "exit status " + std::to_string(code_);
  std::string name = ::strsignal(code_) ? ::strsignal(code_) : std::to_string(code_);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "signal: " + name;
}

int Process::code() const {
  std::lock_guard g(mu_);
  return code_;
}

bool Process::signaled() const {
  std::lock_guard g(mu_);
  return signaled_;
}

std::optional<Finished> runToEnd(const Spawn& s, std::string_view input, std::string* error, int* cause) {
  if (cause) *cause = 0;
  Spawn spawn = s;
  spawn.path = findProgram(s.path);
  if (spawn.path.find('/') == std::string::npos) {
    // Not on PATH: never fall back to a program in the working folder.
    if (error) *error = "fork/exec " + spawn.path + ": " + errnoText(ENOENT);
    if (cause) *cause = ENOENT;
    return std::nullopt;
  }
  int in[2] = {-1, -1};
  if (s.in == Spawn::kPipe) {
    if (::pipe2(in, O_CLOEXEC) != 0) {
      if (error) *error = "pipe: " + errnoText(errno);
      return std::nullopt;
    }
    spawn.in = in[0];
  }
  std::unique_ptr<Process> p = Process::start(spawn, error, cause);
  closeFd(in[0]);
  if (!p) {
    closeFd(in[1]);
    return std::nullopt;
  }

  Finished f;
  int out = p->out(), err = p->err();
  size_t written = 0;
  if (input.empty()) closeFd(in[1]);
  else if (in[1] >= 0) ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  while (out >= 0 || err >= 0 || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = writeNoPipe(in[1], input.substr(written));
        if (w > 0) written += static_cast<size_t>(w);
        // A tool that exits before reading all its input: the rest is dropped.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) closeFd(in[1]);
        continue;
      }
      char buf[16384];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool isOut = fds[i].fd == out;
      if (got <= 0) {
        // Our copy of the descriptor stays with p, which closes it.
        (isOut ? out : err) = -1;
        continue;
      }
      (isOut ? f.out : f.err).append(buf, static_cast<size_t>(got));
    }
  }
  closeFd(in[1]);
  p->wait();
  f.code = p->code();
  f.signaled = p->signaled();
  return f;
}

namespace {

// Hands on the whole lines that buf holds and keeps the rest.
void emitLines(std::string& buf, const std::function<void(std::string_view)>& line) {
  size_t start = 0, nl;
  while ((nl = buf.find('\n', start)) != std::string::npos) {
    line(std::string_view(buf).substr(start, nl + 1 - start));
    start = nl + 1;
  }
  buf.erase(0, start);
}

}  // namespace


void readLines(const std::vector<LineSource>& sources) {
  std::vector<std::string> bufs(sources.size());
  std::vector<bool> open(sources.size(), true);
  std::vector<char> chunk(1 << 16);
  size_t left = sources.size();
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  while (left > 0) {
    fds.clear();
    which.clear();
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back({sources[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      // Only EINTR, or ENOMEM for a moment: every source is read to its end.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      size_t i = which[k];
      ssize_t n = ::read(sources[i].fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (!bufs[i].empty()) sources[i].line(bufs[i]);
        bufs[i].clear();
        open[i] = false;
        --left;
        continue;
      }
      bufs[i].append(chunk.data(), static_cast<size_t>(n));
      emitLines(bufs[i], sources[i].line);
    }
  }
}

void readLines(int fd, const std::function<void(std::string_view)>& line) { readLines({{fd, line}}); }

bool writeAll(int fd, std::string_view data, std::string* error) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = writeNoPipe(fd, data);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = "write: " + errnoText(errno);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kolvcore
