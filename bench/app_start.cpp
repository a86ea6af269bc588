// Cold start of kolv to the first frame of the consent screen beside the
// minimal Qt Quick window's first frame, started the same way in the same
// run; and kolv's resident memory idling on the consent screen. Runs its own
// Xvfb; every kolv round gets a fresh home, so no consent is stored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

std::string readLine(int fd, int timeoutMs) {
  std::string out;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return out;
    if (read(fd, &c, 1) != 1 || c == '\n') return out;
    out += c;
  }
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      break;
    }
    status.ignore(1 << 20, '\n');
  }
  return value;
}

struct Run {
  double ms = -1;
  long rss = -1;
};

Run measure(const char* program, const char* hook, const std::string& home, bool withRss) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  mkdir(home.c_str(), 0700);
  const std::string runtime = home + "/run";
  mkdir(runtime.c_str(), 0700);
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("LD_PRELOAD", hook, 1);
    setenv("KOLV_BENCH_FD", std::to_string(fds[1]).c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Run run;
  const std::string line = readLine(fds[0], 30000);
  if (!line.empty()) run.ms = double(std::atoll(line.c_str()) - start) / 1e6;
  if (withRss) {
    poll(nullptr, 0, 3000);  // idle on the consent screen
    run.rss = rssKiB(pid);
  }
  kill(pid, SIGKILL);  // the window's close only hides it
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  char dir[] = "/tmp/kolv-app-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string fifo = std::string(dir) + "/display";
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
  if (display.empty()) return 1;
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  std::vector<double> app, reference;
  long appRss = -1;
  for (int i = 0; i < rounds + 1; ++i) {
    const std::string home = std::string(dir) + "/home" + std::to_string(i);
    const bool last = i == rounds;
    const Run k = measure(KOLV_PROGRAM, KOLV_CONSENT_HOOK, home, last);
    const Run m = measure(KOLV_MIN_WINDOW, KOLV_FIRST_FRAME_HOOK, home + "m", false);
    if (i == 0) continue;  // the first round warms the file cache
    if (last) appRss = k.rss;
    app.push_back(k.ms);
    reference.push_back(m.ms);
    std::printf("round %d: kolv to consent %.1f ms, minimal window %.1f ms\n", i, k.ms, m.ms);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  [[maybe_unused]] int r = std::system(cleanup.c_str());

  const double a = median(app), m = median(reference);
  std::printf("start to the consent screen's first frame, median of %d: kolv %.1f ms, minimal window %.1f ms, ratio %.2fx (goal 1.5x)\n",
              rounds, a, m, a / m);
  std::printf("idle resident memory on the consent screen: %.1f MiB (goal under 100 MiB)\n",
              double(appRss) / 1024);
  return 0;
}
