// Cold start of kolv to the frame that shows its consent screen beside the
// minimal Qt Quick window's first frame, started the same way in the same
// run, the window drawn with OpenGL (llvmpipe here) and in software; and
// the resident memory of each idling. Runs its own Xvfb; every round gets a
// fresh home, so no consent is stored and kolv chooses its renderer itself.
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
#include "screen_watch.h"

namespace {

using kolvbench::median;
using kolvbench::Rgb;
using kolvbench::Run;

// The light theme's third tone, left of the card before consent, and the
// minimal window's colour.
constexpr Rgb kSurround = 0xE9E9ED, kMinimal = 0xF5F5F7;

Run measure(kolvbench::ScreenWatch& watch, const char* program, const std::string& title, Rgb colour,
            const std::string& home, const char* backend, bool withRss) {
  mkdir(home.c_str(), 0700);
  const std::string runtime = home + "/run";
  mkdir(runtime.c_str(), 0700);
  // SIGKILL, as kolv's close only hides it.
  return kolvbench::shownAt(
      watch, program, title, 4, 200, [colour](Rgb rgb) { return rgb == colour; }, withRss ? 3000 : -1,
      SIGKILL, [&] {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "QT_QUICK_BACKEND",
                              "QSG_RHI_BACKEND"})
          unsetenv(v);
        if (backend) setenv("QT_QUICK_BACKEND", backend, 1);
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
  kolvbench::ScreenWatch watch;
  if (!watch.ok()) return 1;

  std::vector<double> app, gl, soft;
  long appRss = -1, glRss = -1, softRss = -1;
  for (int i = 0; i < rounds + 1; ++i) {
    const std::string home = std::string(dir) + "/home" + std::to_string(i);
    const bool last = i == rounds;
    const Run k = measure(watch, KOLV_PROGRAM, "KOLV", kSurround, home, nullptr, last);
    const Run g = measure(watch, KOLV_MIN_WINDOW, "min", kMinimal, home + "g", nullptr, last);
    const Run s = measure(watch, KOLV_MIN_WINDOW, "min", kMinimal, home + "s", "software", last);
    if (i == 0) continue;  // the first round warms the file cache
    if (last) {
      appRss = k.rss;
      glRss = g.rss;
      softRss = s.rss;
    }
    app.push_back(k.ms);
    gl.push_back(g.ms);
    soft.push_back(s.ms);
    std::printf("round %d: kolv to consent %.1f ms, minimal window %.1f ms (OpenGL), %.1f ms (software)\n", i,
                k.ms, g.ms, s.ms);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  [[maybe_unused]] int r = std::system(cleanup.c_str());

  const double a = median(app), g = median(gl), s = median(soft);
  std::printf("start to the consent screen on the screen, median of %d: kolv %.1f ms; minimal window %.1f ms "
              "with OpenGL (ratio %.2fx), %.1f ms in software (ratio %.2fx) (goal 1.5x)\n",
              rounds, a, g, a / g, s, a / s);
  std::printf("idle resident memory: kolv on the consent screen %.1f MiB (goal under 100 MiB); minimal window "
              "%.1f MiB with OpenGL, %.1f MiB in software\n",
              double(appRss) / 1024, double(glRss) / 1024, double(softRss) / 1024);
  return 0;
}
