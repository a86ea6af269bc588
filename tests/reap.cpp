// Runs one test program and ends whatever it leaves running: kolv-reap
// PROGRAM [ARGS...]. As a child subreaper, every process the test starts
// stays below this one, also once its own parent is gone (a test that
// crashed, a daemon's child whose daemon was killed), so a test run out of
// time is killed whole with it. When the test ends, by itself or not, what
// is still running gets a while to end, then is killed and named, and the
// test fails.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every living process below this one.
std::set<pid_t> descendants() {
  std::map<pid_t, pid_t> parent;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    if (p <= 0 || *end) continue;
    std::string stat = readAll(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && state != "Z" && state != "X") parent[static_cast<pid_t>(p)] = ppid;
  }
  ::closedir(d);
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& [p, pp] : parent) {
    pid_t q = pp;
    for (int depth = 0; q > 1 && depth < 64; ++depth) {
      if (q == self) {
        out.insert(p);
        break;
      }
      auto it = parent.find(q);
      if (it == parent.end()) break;
      q = it->second;
    }
  }
  return out;
}

std::string commandLine(pid_t p) {
  std::string c = readAll("/proc/" + std::to_string(p) + "/cmdline");
  while (!c.empty() && c.back() == '\0') c.pop_back();
  for (char& ch : c)
    if (ch == '\0') ch = ' ';
  return c;
}

void reapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

pid_t gTest = -1;

void forward(int sig) {
  if (gTest > 0) ::kill(gTest, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kolv-reap PROGRAM [ARGS...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "kolv-reap: %s\n", std::strerror(errno));
    return 2;
  }
  gTest = ::fork();
  if (gTest < 0) {
    std::fprintf(stderr, "kolv-reap: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (gTest == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "kolv-reap: %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(-1, &status, 0);
    if (w == gTest) break;
    if (w < 0 && errno != EINTR) break;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // A process killed a moment ago may still be on its way out (its
  // parent-death signal, a slow disk): a while before it counts as left
  // (KOLV_REAP_GRACE seconds, 30 unless set).
  std::set<pid_t> left = descendants();
  const char* grace = std::getenv("KOLV_REAP_GRACE");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(grace ? std::atoi(grace) : 30);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reapAll();
    left = descendants();
  }
  if (left.empty()) return code;
  for (pid_t p : left)
    std::fprintf(stderr, "kolv-reap: %s left running: pid %d: %s\n", argv[1], static_cast<int>(p),
                 commandLine(p).c_str());
  // Until none is left: one may have started another meanwhile.
  for (int round = 0; round < 100 && !left.empty(); ++round) {
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reapAll();
    left = descendants();
  }
  return code == 0 ? 1 : code;
}
