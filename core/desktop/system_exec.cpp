#include "desktop/system_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kolvd {

Result<Ran> runProgram(const std::vector<std::string>& argv, bool captureOut) {
  if (argv.empty()) return Error("no program to run");
  int fds[2] = {-1, -1};
  if (captureOut && ::pipe2(fds, O_CLOEXEC) != 0)
    return Error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (captureOut) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Signals blocked or ignored here are not the helper's business.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (captureOut) ::close(fds[1]);
  if (rc != 0) {
    if (captureOut) ::close(fds[0]);
    return Error(argv[0] + ": " + std::strerror(rc));
  }
  Ran ran;
  if (captureOut) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ran.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return ran;
}

Error ranError(const std::vector<std::string>& argv, const Result<Ran>& r) {
  if (!r.ok()) return r.error;
  if (r.value->status == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (r.value->status < 0) return cmd + ": killed by a signal";
  return cmd + ": exit status " + std::to_string(r.value->status);
}

}  // namespace kolvd
