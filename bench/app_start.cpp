// Cold start of kolv to the first frame of the consent screen beside the
// minimal Qt Quick window's first frame, started the same way in the same
// run; and kolv's resident memory idling on the consent screen. Runs its own
// Xvfb; every kolv round gets a fresh home, so no consent is stored.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using kolvbench::median;
using kolvbench::Run;

Run measure(const char* program, const char* hook, const std::string& home, bool withRss) {
  mkdir(home.c_str(), 0700);
  const std::string runtime = home + "/run";
  mkdir(runtime.c_str(), 0700);
  // Idles on the consent screen; SIGKILL, as the window's close only hides it.
  return kolvbench::firstFrame(program, hook, withRss ? 3000 : -1, SIGKILL, [&] {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  char dir[] = "/tmp/kolv-app-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const pid_t xvfb = kolvbench::startXvfb(dir);
  if (xvfb < 0) return 1;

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
