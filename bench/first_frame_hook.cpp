// Preloaded into a program under measure: at its first buffer swap it writes
// the monotonic time in nanoseconds to the descriptor KOLV_BENCH_FD names.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
void mark() {
  static bool done = false;
  if (done) return;
  done = true;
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
  real(display, drawable);
  mark();
}
