#include "tun_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace kolvcore::tun::detail {

namespace {

std::string locate(const std::string& tool) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + tool;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string Ran::why() const {
  std::string line;
  bool blank = false;
  for (char c : err) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  if (line.empty()) line = "exit status " + std::to_string(status);
  return line;
}

Ran run(const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
  Ran r;
  std::string path = locate(tool);
  if (path.empty()) {
    r.err = tool + " is not installed";
    return r;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    r.err = std::string("pipe: ") + strerror(errno);
    for (int* p : {in, out, err}) closeFd(p[0]), closeFd(p[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  // English messages, whatever the daemon's locale.
  char envC[] = "LC_ALL=C";
  char envPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {envC, envPath, nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    r.err = tool + ": " + strerror(rc);
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    return r;
  }

  // A tool that exits before reading all its input must not kill us with
  // SIGPIPE: block it here and swallow the one this write may raise.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  bool sawPipe = false;

  // Feed and drain together so neither side can fill a pipe and stall.
  size_t written = 0;
  if (input.empty()) closeFd(in[1]);
  else fcntl(in[1], F_SETFL, O_NONBLOCK);
  while (out[0] >= 0 || err[0] >= 0 || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          sawPipe = sawPipe || errno == EPIPE;
          written = input.size();
        }
        if (written >= input.size()) closeFd(in[1]);
        continue;
      }
      char buf[16384];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool isOut = fds[i].fd == out[0];
      if (got <= 0) {
        closeFd(isOut ? out[0] : err[0]);
        continue;
      }
      (isOut ? r.out : r.err).append(buf, size_t(got));
    }
  }
  closeFd(in[1]);
  closeFd(out[0]);
  closeFd(err[0]);
  if (sawPipe && !sigismember(&oldSet, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return r;
}

}  // namespace kolvcore::tun::detail
