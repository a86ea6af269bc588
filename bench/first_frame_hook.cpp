// Preloaded into a program under measure: marks its first buffer swap.
#include "frame_mark.h"

extern "C" void glXSwapBuffers(void* display, unsigned long drawable) {
  static bool done = false;
  kolvbench::realSwap(display, drawable);
  if (done) return;
  done = true;
  kolvbench::markFrame();
}
