/*
 * Runs the program under test as a child process and speaks to it as a client would. One helper
 * forks and execs with the output on pipes, another waits for the end and turns it into an exit
 * code, and both the long-lived daemon and the run-to-the-end call are built on them. Bytes from a
 * pipe or socket gather in a buffer that is cut at line feeds, so what follows a returned line
 * waits for the next call. Failures mostly come back as an empty value, which the tests then
 * compare.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

#include "json/json.h"

namespace kolvtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kolvd-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl itself, so path_ can be taken only
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

kolvd::SystemSetup sandboxSetup(const TempDir& tmp) {
  kolvd::SystemSetup setup;
  setup.dir = tmp / "data";
  setup.users = tmp / "users";
  setup.runUser = tmp / "run";
  setup.netlink = false;
  std::filesystem::create_directories(setup.runUser + "/1000");
  std::filesystem::create_directories(setup.users);
  return setup;
}

// A file that is missing or cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

constexpr auto kBound = kHang;

// The pointers lead into v's own strings: v must stay alive and unchanged until the exec. The null
// at the end is how execve finds the end of the list.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd, int errFd,
            const std::string& program, const std::function<void()>& beforeExec = {}) {
  std::vector<std::string> argv{program.empty() ? std::string(KOLVD_PATH) : program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const auto& x : env)
      replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) envv.emplace_back(entry);
  }
  envv.insert(envv.end(), env.begin(), env.end());
  auto a = cstrings(argv);
  auto e = cstrings(envv);
  // The argument lists are built before the fork, as the child of a threaded process may call only
  // async-signal-safe functions until its exec. That holds for beforeExec too.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(outFd >= 0 ? outFd : null, 1);
    ::dup2(errFd, 2);
    // Runs in the child alone, so a limit set here binds the program and not the test.
    if (beforeExec) beforeExec();
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

int exitCode(int status) {
  // A program ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the program's end; one that hangs past the bound is killed, so
// that a test fails instead of hanging.
int reap(pid_t pid) {
  // A pidfd turns readable when its process ends, which lets poll wait with a bound; waitpid has
  // none.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
    if (::poll(&p, 1, static_cast<int>(bound.count())) == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitCode(status);
}

// Makes at most one read. Timeout, error and end of stream all give false, so a caller can only
// take false as "nothing more".
bool readInto(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& program, const std::function<void()>& beforeExec) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The test's copy of the write end is closed right after this; while it stayed open, the pipe
  // would never report its end.
  pid_ = start(args, env, -1, p[1], program, beforeExec);
  ::close(p[1]);
  err_ = p[0];
}

Daemon::~Daemon() {
  // Once the process has been reaped its number may belong to another one, so it is signalled only
  // before that.
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(err_);
}

std::unique_ptr<Daemon> Daemon::serve(const TempDir& tmp) {
  std::string socket = tmp / "run/kolvd.sock";
  auto d = std::make_unique<Daemon>(
      std::vector<std::string>{"-socket", socket, "-dir", tmp / "data", "-log", "-", "run"});
  d->socket = socket;
  d->dir = tmp / "data";
  // On failure d goes out of scope here, and its destructor kills and reaps the program.
  if (!d->lineWith(", on " + socket)) return nullptr;
  return d;
}

// The bound starts anew with each read: it limits silence, not the whole wait.
bool Daemon::readMore() { return readInto(err_, buf_, std::chrono::steady_clock::now() + kBound); }

std::optional<std::string> Daemon::lineWith(const std::string& text) {
  for (;;) {
    size_t lf;
    // Lines passed over are gone for good. With "a\nb\nc\n" buffered, asking for "b" drops "a" and
    // leaves "c", so a test must ask in the order the lines are written.
    while ((lf = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (line.find(text) != std::string::npos) return line;
    }
    if (!readMore()) return std::nullopt;
  }
}

std::string Daemon::rest() {
  // The end comes only when every process holding the pipe's write end has closed it, children
  // that inherited it included.
  while (readMore()) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

int Daemon::wait() {
  // The code is kept because a second waitpid would fail and leave the status at 0, which reads as
  // a clean exit.
  if (!waited_) {
    code_ = reap(pid_);
    waited_ = true;
  }
  return code_;
}

Ran runKolvd(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& program) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_t pid = start(args, env, out[1], err[1], program);
  ::close(out[1]);
  ::close(err[1]);
  Ran r{};
  // One deadline serves both pipes, so after it both reads give up and the loop ends. reap then
  // brings a bound of its own.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    if (outOpen) outOpen = readInto(out[0], r.out, deadline);
    if (errOpen) errOpen = readInto(err[0], r.err, deadline);
  }
  ::close(out[0]);
  ::close(err[0]);
  r.code = reap(pid);
  return r;
}

Client::Client(const std::string& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops a byte short, so the path stays terminated.
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) {
    // Without this timeout line() would wait forever on a silent daemon; with it, it gives
    // nullopt.
    timeval t{kBound.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the whole test
    // program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> Client::line() {
  for (;;) {
    if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
      std::string l = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return l;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line is not returned, though its bytes stay in buf_.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> Client::lineWithin(std::chrono::milliseconds wait) {
  // Fixed once, so bytes that trickle in without a line feed cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
      std::string l = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait without end. Clamped to 0, it still picks up what
    // has already arrived.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Linux records a Unix socket's peer credentials when it connects, so the child connects as uid
// and passes the open descriptors back; who holds them later changes nothing.
std::vector<std::unique_ptr<Client>> connectAs(uid_t uid, const std::string& socket, size_t n) {
  std::vector<std::unique_ptr<Client>> out;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return out;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    // The group goes first: after the user is changed, the process may no longer have the right to
    // change it.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
    for (size_t i = 0; i < n; ++i) {
      // c closes its descriptor at the end of each round, but the copy in the message keeps the
      // connection open.
      Client c(socket);
      if (!c.ok()) ::_exit(1);
      // Each descriptor goes to the parent beside one byte.
      char byte = 'c';
      iovec io{&byte, 1};
      alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = space;
      m.msg_controllen = sizeof space;
      cmsghdr* h = CMSG_FIRSTHDR(&m);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      int fd = c.fd();
      std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
      if (::sendmsg(sv[1], &m, 0) != 1) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  for (size_t i = 0; i < n; ++i) {
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
    // The parent has closed its copy of sv[1], so if the child exits early this returns 0 instead
    // of blocking.
    if (::recvmsg(sv[0], &m, MSG_CMSG_CLOEXEC) != 1) break;
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    if (!h || h->cmsg_type != SCM_RIGHTS) break;
    int fd;
    std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
    // The constructor that takes a descriptor sets no receive timeout, so it is set here.
    timeval t{kBound.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    out.push_back(std::make_unique<Client>(fd));
  }
  ::close(sv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // All or nothing: a child that could not change its user exits with 99, and the caller gets an
  // empty list.
  if (out.size() != n || !WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  return out;
}

namespace {

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    // The key is read as a word with its colon: "VmRSS:  5120 kB" matches "VmRSS:" and gives 5120.
    if (key == field) {
      long kb = -1;
      f >> kb;
      return kb;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
long peakKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

std::string ask(const std::string& socket, const std::string& request) {
  Client c(socket);
  if (!c.ok() || !c.send(request + "\n")) return "";
  return c.line().value_or("");
}

std::string startRequest(int id, const std::string& config, bool verbose) {
  kolv::json::Value params = kolv::json::Value::object();
  // The config travels as a string holding JSON text, not as a nested object.
  params.set("config", config);
  if (verbose) params.set("verbose", true);
  kolv::json::Value r = kolv::json::Value::object();
  r.set("id", id);
  r.set("method", "start");
  r.set("params", params);
  return kolv::json::encode(r);
}

std::string field(const std::string& line, const char* key) {
  auto v = kolv::json::decode(line);
  if (!v || !v->isObject()) return "";
  // A key at the top level wins, then one in "data", then one in "result":
  // {"id":2,"result":{"state":"on"}} gives "on" for "state". A value found that is not a string
  // gives "" without a further search.
  const kolv::json::Value* f = v->find(key);
  for (const char* inner : {"data", "result"})
    if (const kolv::json::Value* s = v->find(inner); !f && s && s->isObject()) f = s->find(key);
  return f && f->isString() ? f->str() : "";
}

std::string nextState(Client& events, const std::string& state) {
  // Events before the match are used up, so states must be asked for in the order they occur.
  while (auto l = events.line())
    if (field(*l, "state") == state) return *l;
  return "";
}

}  // namespace kolvtest
