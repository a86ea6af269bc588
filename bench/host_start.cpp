// Cold start of kolv to its first frame beside the minimal Qt Quick window,
// started the same way in the same run, and the idle window's memory.
// Runs its own Xvfb; no window manager, so both map at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using kolvbench::median;
using kolvbench::Run;

// The time to the first swap, and the resident memory after idling.
Run measure(const char* program, const std::string& runtime, bool withRss) {
  return kolvbench::firstFrame(program, KOLV_BENCH_HOOK, withRss ? 2000 : -1, SIGTERM,
                               [&] { setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  char dir[] = "/tmp/kolv-host-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const pid_t xvfb = kolvbench::startXvfb(dir);
  if (xvfb < 0) return 1;

  std::vector<double> host, reference;
  long hostRss = -1, referenceRss = -1;
  for (int i = 0; i < rounds + 1; ++i) {
    const std::string runtime = std::string(dir) + "/rt" + std::to_string(i);
    mkdir(runtime.c_str(), 0700);
    const bool last = i == rounds;
    const Run k = measure(KOLV_PROGRAM, runtime, last);
    const Run m = measure(KOLV_MIN_WINDOW, runtime, last);
    if (i == 0) continue;  // the first round warms the file cache
    if (last) {
      hostRss = k.rss;
      referenceRss = m.rss;
    }
    host.push_back(k.ms);
    reference.push_back(m.ms);
    std::printf("round %d: kolv %.1f ms, minimal window %.1f ms\n", i, k.ms, m.ms);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  [[maybe_unused]] int r = std::system(cleanup.c_str());

  const double h = median(host), m = median(reference);
  std::printf("start to first frame, median of %d: kolv %.1f ms, minimal window %.1f ms, ratio %.2fx (goal 1.3x)\n",
              rounds, h, m, h / m);
  std::printf("idle resident memory: kolv %.1f MiB, minimal window %.1f MiB (goal under 100 MiB)\n",
              double(hostRss) / 1024, double(referenceRss) / 1024);
  return 0;
}
