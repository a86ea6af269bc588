// Preloaded into kolv under measure: at the first buffer swap whose frame
// shows the consent card (a left-edge pixel in the card's surround tone) it
// writes the monotonic time in nanoseconds to the descriptor KOLV_BENCH_FD.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);
constexpr unsigned kRgba = 0x1908, kUnsignedByte = 0x1401;

// The light theme's third tone, around the card before consent.
bool surround(const unsigned char* p) { return p[0] == 0xE9 && p[1] == 0xE9 && p[2] == 0xED; }

void mark() {
  const char* fd = std::getenv("KOLV_BENCH_FD");
  if (!fd) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%lld\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  [[maybe_unused]] ssize_t w = write(std::atoi(fd), line, size_t(n));
}

}  // namespace

extern "C" void glXSwapBuffers(void* display, unsigned long drawable) {
  using Swap = void (*)(void*, unsigned long);
  static Swap real = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
  static ReadPixels read = reinterpret_cast<ReadPixels>(dlsym(RTLD_DEFAULT, "glReadPixels"));
  static bool done = false;
  bool shown = false;
  if (!done && read) {
    unsigned char pixel[4] = {};
    read(4, 200, 1, 1, kRgba, kUnsignedByte, pixel);  // the frame about to be shown
    shown = surround(pixel);
  }
  real(display, drawable);
  if (shown && !done) {
    done = true;
    mark();
  }
}
