// Cold start of kolv to the frame that shows its consent screen beside the
// minimal Qt Quick windows' first frames (a bare one, one line of text, and
// Material controls; each with OpenGL, llvmpipe here, and in software),
// started the same way in the same round; and the resident memory of each
// idling. Runs its own Xvfb; every run gets a fresh home, so no consent is
// stored and kolv chooses its renderer itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "screen_watch.h"

namespace {

using kolvbench::kReferences;
using kolvbench::Rgb;
using kolvbench::Run;

// The light theme's third tone, left of the card before consent, and the
// minimal windows' colour.
constexpr Rgb kSurround = 0xE9E9ED, kMinimal = 0xF5F5F7;
constexpr size_t kRefs = std::size(kReferences);

Run measure(kolvbench::ScreenWatch& watch, const char* program, const std::string& title, Rgb colour,
            const std::string& home, const char* kind, const char* backend, bool withRss) {
  // SIGKILL, as kolv's close only hides it.
  return kolvbench::shownAt(
      watch, program, title, 4, 200, [colour](Rgb rgb) { return rgb == colour; }, withRss ? 3000 : -1,
      SIGKILL, [&] {
        kolvbench::benchEnvironment(home, backend);
        if (kind) setenv("KOLV_MIN_KIND", kind, 1);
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

  std::vector<double> app, refs[kRefs], appCpu, refsCpu[kRefs];
  long appRss = -1, refRss[kRefs];
  for (int i = 0; i < rounds + 1; ++i) {
    const std::string home = std::string(dir) + "/home" + std::to_string(i);
    const bool last = i == rounds;
    const Run k = measure(watch, KOLV_PROGRAM, "KOLV", kSurround, home, nullptr, nullptr, last);
    Run r[kRefs];
    for (size_t j = 0; j < kRefs; ++j)
      r[j] = measure(watch, KOLV_MIN_WINDOW, "min", kMinimal, home + "r" + std::to_string(j), kReferences[j].kind,
                     kReferences[j].backend, last);
    if (i == 0) continue;  // the first round warms the file cache
    app.push_back(k.ms);
    appCpu.push_back(k.cpuMs);
    if (last) appRss = k.rss;
    std::printf("round %d: kolv to consent %.1f ms (CPU %.1f)", i, k.ms, k.cpuMs);
    for (size_t j = 0; j < kRefs; ++j) {
      refs[j].push_back(r[j].ms);
      refsCpu[j].push_back(r[j].cpuMs);
      if (last) refRss[j] = r[j].rss;
      std::printf("; %s %.1f ms (CPU %.1f)", kReferences[j].label, r[j].ms, r[j].cpuMs);
    }
    std::printf("\n");
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  [[maybe_unused]] int r = std::system(cleanup.c_str());

  kolvbench::summarise("start to the consent screen on the screen", rounds, app, appCpu, refs, refsCpu);
  std::printf("idle resident memory: kolv on the consent screen %.1f MiB (goal under 100 MiB; the signed-in home page: app_home_bench)", double(appRss) / 1024);
  for (size_t j = 0; j < kRefs; ++j) std::printf("; %s %.1f MiB", kReferences[j].label, double(refRss[j]) / 1024);
  std::printf("\n");
  return 0;
}
