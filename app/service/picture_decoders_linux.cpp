// The decoding thread's own CPU time, as this system counts it.
#include <time.h>

#include "app/service/picture_decoders.h"

namespace kolv::picture {

std::chrono::nanoseconds threadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace kolv::picture
