// Cold start of kolv to its first frame on the screen (whichever screen the
// application puts up first: the splash or the consent card) beside the
// minimal Qt Quick window's, started the same way in the same run, with
// OpenGL (llvmpipe here) and in software. Runs its own Xvfb; no window
// manager, so both map at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "screen_watch.h"

namespace {

using kolvbench::median;
using kolvbench::Rgb;
using kolvbench::Run;

// The light page background (the splash's and the minimal window's) and
// the third tone around the consent card.
constexpr Rgb kPage = 0xF5F5F7, kSurround = 0xE9E9ED;

Run measure(kolvbench::ScreenWatch& watch, const char* program, const std::string& title,
            const std::string& runtime, const char* backend) {
  return kolvbench::shownAt(
      watch, program, title, 4, 200, [](Rgb rgb) { return rgb == kPage || rgb == kSurround; }, -1, SIGKILL,
      [&] {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        unsetenv("QT_QUICK_BACKEND");
        unsetenv("QSG_RHI_BACKEND");
        if (backend) setenv("QT_QUICK_BACKEND", backend, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
      });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  char dir[] = "/tmp/kolv-host-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const pid_t xvfb = kolvbench::startXvfb(dir);
  if (xvfb < 0) return 1;
  kolvbench::ScreenWatch watch;
  if (!watch.ok()) return 1;

  std::vector<double> host, gl, soft;
  for (int i = 0; i < rounds + 1; ++i) {
    const std::string runtime = std::string(dir) + "/rt" + std::to_string(i);
    mkdir(runtime.c_str(), 0700);
    const Run k = measure(watch, KOLV_PROGRAM, "KOLV", runtime, nullptr);
    const Run g = measure(watch, KOLV_MIN_WINDOW, "min", runtime, nullptr);
    const Run s = measure(watch, KOLV_MIN_WINDOW, "min", runtime, "software");
    if (i == 0) continue;  // the first round warms the file cache
    host.push_back(k.ms);
    gl.push_back(g.ms);
    soft.push_back(s.ms);
    std::printf("round %d: kolv %.1f ms, minimal window %.1f ms (OpenGL), %.1f ms (software)\n", i, k.ms, g.ms,
                s.ms);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  [[maybe_unused]] int r = std::system(cleanup.c_str());

  const double h = median(host), g = median(gl), s = median(soft);
  std::printf("start to the first frame on the screen, median of %d: kolv %.1f ms; minimal window %.1f ms with "
              "OpenGL (ratio %.2fx), %.1f ms in software (ratio %.2fx) (goal 1.3x)\n",
              rounds, h, g, h / g, s, h / s);
  return 0;
}
