// Shared by the hooks preloaded into a program under measure: the swap they
// wrap, and the mark of the monotonic time in nanoseconds they write to the
// descriptor KOLV_BENCH_FD names.
#pragma once

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kolvbench {

inline void markFrame() {
  const char* fd = std::getenv("KOLV_BENCH_FD");
  if (!fd) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%lld\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  [[maybe_unused]] ssize_t w = write(std::atoi(fd), line, size_t(n));
}

// The program's own glXSwapBuffers, behind the hook's.
inline void realSwap(void* display, unsigned long drawable) {
  using Swap = void (*)(void*, unsigned long);
  static Swap real = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
  real(display, drawable);
}

}  // namespace kolvbench
