// Watches the X server of a bench for the moment a program's window shows a
// colour at one of its points: the time its frame reached the screen, the
// same for OpenGL and for Qt Quick's software renderer (which swaps no GL
// buffers to hook). One pixel is read about every half millisecond.
#pragma once

#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace kolvbench {

using Rgb = std::uint32_t;  // 0xRRGGBB

class ScreenWatch {
 public:
  ScreenWatch() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~ScreenWatch() { xcb_disconnect(c_); }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  bool ok() const { return root_ != 0; }

  // The monotonic time in nanoseconds at which a mapped top-level window
  // titled title first showed at (x, y) a colour that accept takes; -1 when
  // none did within limitMs.
  long long await(const std::string& title, int x, int y, const std::function<bool(Rgb)>& accept,
                  int limitMs) {
    const long long end = nowNs() + static_cast<long long>(limitMs) * 1000000;
    xcb_window_t window = 0;
    const timespec pause{0, 500000};
    while (nowNs() < end) {
      if (!window) window = find(title);
      if (window) {
        Rgb rgb = 0;
        if (!pixel(window, x, y, &rgb)) {
          window = 0;  // gone, or not mapped any more
        } else if (accept(rgb)) {
          return nowNs();
        }
      }
      nanosleep(&pause, nullptr);
    }
    return -1;
  }

 private:
  xcb_window_t find(const std::string& title) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return 0;
    xcb_window_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && !found; --i) {
      xcb_get_window_attributes_reply_t* a =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (!viewable) continue;
      xcb_get_property_reply_t* p = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
          nullptr);
      if (p && std::string(static_cast<const char*>(xcb_get_property_value(p)),
                           static_cast<size_t>(xcb_get_property_value_length(p))) == title)
        found = children[i];
      std::free(p);
    }
    std::free(tree);
    return found;
  }

  bool pixel(xcb_window_t window, int x, int y, Rgb* out) {
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    if (!image) return false;
    const bool ok = xcb_get_image_data_length(image) >= 3;
    if (ok) {
      const std::uint8_t* bgr = xcb_get_image_data(image);
      *out = (Rgb(bgr[2]) << 16) | (Rgb(bgr[1]) << 8) | bgr[0];
    }
    std::free(image);
    return ok;
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// Starts program, waits for its window titled title to show at (x, y) a
// colour that accept takes: the time from the fork to that frame and, with
// idleMs >= 0, the resident memory after idling that long; then stops it
// with stop. prepare runs in the child just before the exec.
template <class Prepare>
Run shownAt(ScreenWatch& watch, const char* program, const std::string& title, int x, int y,
            const std::function<bool(Rgb)>& accept, int idleMs, int stop, Prepare prepare) {
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid == 0) {
    prepare();
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  Run run;
  const long long shown = watch.await(title, x, y, accept, 30000);
  if (shown > 0) run.ms = double(shown - start) / 1e6;
  if (shown > 0) run.cpuMs = threadsCpuMs(pid);
  if (idleMs >= 0) {
    poll(nullptr, 0, idleMs);
    run.rss = rssKiB(pid);
  }
  kill(pid, stop);
  waitpid(pid, nullptr, 0);
  return run;
}

// The minimal windows a start is measured beside, each started afresh in
// the same round: bench_min_window with KOLV_MIN_KIND and the renderer.
struct Reference {
  const char* kind;     // "bare", "text" or "controls"
  const char* backend;  // QT_QUICK_BACKEND, or null for Qt's own choice (OpenGL)
  const char* label;
};
inline constexpr Reference kReferences[] = {
    {"bare", nullptr, "bare window, OpenGL"},
    {"bare", "software", "bare window, software"},
    {"text", nullptr, "one line of text, OpenGL"},
    {"text", "software", "one line of text, software"},
    {"controls", nullptr, "Material controls, OpenGL"},
    {"controls", "software", "Material controls, software"},
};

// min/median/max of a set of figures, "a/b/c".
inline std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char out[64];
  std::snprintf(out, sizeof out, "%.1f/%.1f/%.1f", v.front(), v[v.size() / 2], v.back());
  return out;
}

// The summary of a start measured beside the references, round by round:
// the wall time to the frame and the CPU time the program's threads had
// used by then (the fairer figure on a loaded machine), as min/median/max,
// and the ratios of the medians.
inline void summarise(const char* what, int rounds, const std::vector<double>& wall, const std::vector<double>& cpu,
                      const std::vector<double> (&refWall)[std::size(kReferences)],
                      const std::vector<double> (&refCpu)[std::size(kReferences)]) {
  std::printf("%s, min/median/max of %d rounds: kolv %s ms, CPU %s ms\n", what, rounds, spread(wall).c_str(),
              spread(cpu).c_str());
  for (size_t j = 0; j < std::size(kReferences); ++j)
    std::printf("  beside %s: %s ms, CPU %s ms; ratio of medians %.2fx, CPU %.2fx\n", kReferences[j].label,
                spread(refWall[j]).c_str(), spread(refCpu[j]).c_str(), median(wall) / median(refWall[j]),
                median(cpu) / median(refCpu[j]));
  std::printf("  (goals in kolv's renderer: 1.3x the Material controls, 1.5x the line of text)\n");
}

// The environment every measured program starts in: a home and runtime
// folder of the round's own (nothing written to the real home), Qt's
// renderer settings cleared but for backend, standard error discarded.
inline void benchEnvironment(const std::string& home, const char* backend) {
  mkdir(home.c_str(), 0700);
  const std::string runtime = home + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "QT_QUICK_BACKEND",
                        "QSG_RHI_BACKEND"})
    unsetenv(v);
  if (backend) setenv("QT_QUICK_BACKEND", backend, 1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
}

}  // namespace kolvbench
