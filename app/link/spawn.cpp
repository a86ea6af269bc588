#include "app/link/spawn.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "app/service/test_hooks.h"

extern char** environ;

namespace kolv {

namespace {

// The start's parts, released on every way out.
struct Plan {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  Plan() {
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
  }
  ~Plan() {
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
};

// Names given back, with their value (none: unset). The first word given
// for a name is the person's; later changes of this process do not count.
struct GivenBack {
  QMutex lock;
  std::map<QByteArray, std::optional<QByteArray>> values;
  bool hookRead = false;
};

GivenBack& givenBack() {
  static GivenBack g;
  return g;
}

// What a demo changed for this process alone, read once.
void readHook(GivenBack& g) {
  if (g.hookRead) return;
  g.hookRead = true;
  // Not the children's either.
  g.values.emplace(QByteArray(test_hooks::kPersonEnv), std::nullopt);
  const QString text = test_hooks::setting(test_hooks::kPersonEnv);
  if (text.isEmpty()) return;
  const QJsonObject person = QJsonDocument::fromJson(text.toUtf8()).object();
  for (auto it = person.begin(); it != person.end(); ++it) {
    const QByteArray name = it.key().toLocal8Bit();
    if (name.isEmpty() || name.contains('=')) continue;
    if (it.value().isString())
      g.values.emplace(name, it.value().toString().toLocal8Bit());
    else if (it.value().isNull())
      g.values.emplace(name, std::nullopt);
  }
}

}  // namespace

void giveBackToChildren(const QByteArray& name, std::optional<QByteArray> value) {
  GivenBack& g = givenBack();
  QMutexLocker hold(&g.lock);
  readHook(g);
  g.values.emplace(name, std::move(value));
}

std::vector<QByteArray> childEnvironment() {
  GivenBack& g = givenBack();
  QMutexLocker hold(&g.lock);
  readHook(g);
  std::vector<QByteArray> out;
  for (char** e = environ; *e; ++e) {
    const QByteArray entry(*e);
    const qsizetype eq = entry.indexOf('=');
    if (eq <= 0 || g.values.count(entry.left(eq)) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : g.values)
    if (value) out.push_back(name + '=' + *value);
  return out;
}

Spawned::Spawned(const QString& program, const QStringList& args, bool keepOutput) {
  std::vector<QByteArray> words{QFile::encodeName(program)};
  for (const QString& a : args) words.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipe[2] = {-1, -1};
  if (keepOutput && ::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  Plan plan;
  posix_spawn_file_actions_addopen(&plan.files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (keepOutput)
    posix_spawn_file_actions_adddup2(&plan.files, pipe[1], STDOUT_FILENO);  // drops close-on-exec
  else
    posix_spawn_file_actions_addopen(&plan.files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&plan.files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // What this process blocks or ignores (SIGPIPE) is not the program's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setsigdefault(&plan.attr, &all);
  posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<QByteArray> env = childEnvironment();
  std::vector<char*> envp;
  for (QByteArray& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // An exec that fails is this call's error (glibc waits for the exec).
  const int failed = ::posix_spawn(&pid, argv[0], &plan.files, &plan.attr, argv.data(), envp.data());
  if (keepOutput) ::close(pipe[1]);
  if (failed != 0) {
    if (keepOutput) ::close(pipe[0]);
    throw std::runtime_error(std::strerror(failed));
  }
  pid_ = pid;
  running_ = true;
  if (keepOutput) {
    out_ = pipe[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
    reading_ = new QSocketNotifier(out_, QSocketNotifier::Read, this);
    connect(reading_, &QSocketNotifier::activated, this, [this] { readOutput(); });
  }
  // Not reaped by anyone else: the pid stays ours until we wait for it.
  // The system call itself: Debian 12's header declares its wrapper without C linkage.
  pidfd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ >= 0) {
    ending_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
    connect(ending_, &QSocketNotifier::activated, this, [this] { reap(); });
  } else {
    poll_ = new QTimer(this);
    poll_->setInterval(20);
    connect(poll_, &QTimer::timeout, this, [this] { reap(); });
    poll_->start();
  }
}

Spawned::~Spawned() {
  if (running_) {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    running_ = false;
  }
  closeAll();
}

void Spawned::kill() {
  if (running_) ::kill(pid_, SIGKILL);
}

QCoro::Task<bool> Spawned::ended(std::chrono::milliseconds limit) {
  if (!running_) co_return true;
  const QPointer<Spawned> self(this);
  co_await qCoro(this, &Spawned::finished, limit);
  co_return !self || !self->running_;
}

void Spawned::reap() {
  if (!running_) return;
  siginfo_t info{};
  if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) return;
    // Reaped elsewhere (ECHILD): gone, how is not known.
    info.si_code = CLD_KILLED;
  } else if (info.si_pid == 0) {
    return;  // not yet
  }
  running_ = false;
  exited_ = info.si_code == CLD_EXITED;
  code_ = exited_ ? info.si_status : -1;
  readOutput();
  closeAll();
  emit finished();
}

void Spawned::readOutput() {
  if (out_ < 0) return;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n > 0) {
      const qsizetype room = kOutputLimit - output_.size();
      if (room > 0) output_.append(chunk, std::min<qsizetype>(room, n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && reading_) reading_->setEnabled(false);  // the end of it
    return;
  }
}

void Spawned::closeAll() {
  // Disabled and let go later: one of them may be what called us.
  for (QSocketNotifier* n : {ending_, reading_}) {
    if (!n) continue;
    n->setEnabled(false);
    n->deleteLater();
  }
  ending_ = reading_ = nullptr;
  if (poll_) {
    poll_->stop();
    poll_->deleteLater();
    poll_ = nullptr;
  }
  for (int* fd : {&pidfd_, &out_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace kolv
