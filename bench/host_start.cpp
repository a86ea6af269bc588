// Cold start of kolv to the first frame of its first page (the consent card
// of a fresh home; the splash before it is no page a person can use) beside the
// minimal Qt Quick windows' (bare, one line of text, Material controls; each
// with OpenGL, llvmpipe here, and in software), started the same way in the
// same round, each with a home of its own. Runs its own Xvfb; no window
// manager, so every window maps at once.
#include <signal.h>
#include <sys/wait.h>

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

// The light page background (the splash's and the minimal windows') and
// the third tone around the consent card.
constexpr Rgb kPage = 0xF5F5F7, kSurround = 0xE9E9ED;
constexpr size_t kRefs = std::size(kReferences);

Run measure(kolvbench::ScreenWatch& watch, const char* program, const std::string& title, const std::string& home,
            const char* kind, const char* backend) {
  // kolv's first page is the consent card's surround; a reference's is its
  // page, the colour kolv's splash shares.
  const bool host = kind == nullptr;
  return kolvbench::shownAt(
      watch, program, title, 4, 200, [host](Rgb rgb) { return host ? rgb == kSurround : rgb == kPage; }, -1, SIGKILL,
      [&] {
        kolvbench::benchEnvironment(home, backend);
        if (kind) setenv("KOLV_MIN_KIND", kind, 1);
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

  const double loadBefore = kolvbench::loadAverage();
  std::vector<double> host, refs[kRefs], hostCpu, refsCpu[kRefs];
  for (int i = 0; i < rounds + 1; ++i) {
    const std::string home = std::string(dir) + "/home" + std::to_string(i);
    const Run k = measure(watch, KOLV_PROGRAM, "KOLV", home, nullptr, nullptr);
    Run r[kRefs];
    for (size_t j = 0; j < kRefs; ++j)
      r[j] = measure(watch, KOLV_MIN_WINDOW, "min", home + "r" + std::to_string(j), kReferences[j].kind,
                     kReferences[j].backend);
    if (i == 0) continue;  // the first round warms the file cache
    host.push_back(k.ms);
    hostCpu.push_back(k.cpuMs);
    std::printf("round %d: kolv %.1f ms (CPU %.1f)", i, k.ms, k.cpuMs);
    for (size_t j = 0; j < kRefs; ++j) {
      refs[j].push_back(r[j].ms);
      refsCpu[j].push_back(r[j].cpuMs);
      std::printf("; %s %.1f ms (CPU %.1f)", kReferences[j].label, r[j].ms, r[j].cpuMs);
    }
    std::printf("\n");
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  [[maybe_unused]] int r = std::system(cleanup.c_str());

  kolvbench::summarise("start to the first frame of the first page", rounds, host, hostCpu, refs, refsCpu);
  // The goals, beside the references in the renderer kolv drew in here: it
  // draws in software without graphics hardware (llvmpipe is not used).
  const bool software = !kolvbench::graphicsHardware();
  for (const auto& [kind, goal] : {std::pair{"controls", 1.3}, std::pair{"text", 1.5}})
    for (size_t j = 0; j < kRefs; ++j) {
      if (std::string(kReferences[j].kind) != kind || (kReferences[j].backend != nullptr) != software) continue;
      std::printf("goal: start to the first page within %.1fx of %s, load %.0f to %.0f: kolv %s ms, reference %s ms "
                  "(min/median/max of %d), ratio %.2f; CPU ratio %.2f\n",
                  goal, kReferences[j].label, loadBefore, kolvbench::loadAverage(),
                  kolvbench::minMedianMax(host, "%.1f").c_str(), kolvbench::minMedianMax(refs[j], "%.1f").c_str(),
                  rounds, kolvbench::median(host) / kolvbench::median(refs[j]),
                  kolvbench::median(hostCpu) / kolvbench::median(refsCpu[j]));
    }
  return 0;
}
