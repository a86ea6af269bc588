// Preloaded into kolv under measure: at the first buffer swap whose frame
// shows the consent card (a left-edge pixel in the card's surround tone) it
// writes the monotonic time in nanoseconds to the descriptor KOLV_BENCH_FD.
#include <dlfcn.h>

#include "frame_mark.h"

namespace {

using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);
constexpr unsigned kRgba = 0x1908, kUnsignedByte = 0x1401;

// The light theme's third tone, around the card before consent.
bool surround(const unsigned char* p) { return p[0] == 0xE9 && p[1] == 0xE9 && p[2] == 0xED; }

}  // namespace

extern "C" void glXSwapBuffers(void* display, unsigned long drawable) {
  static ReadPixels read = reinterpret_cast<ReadPixels>(dlsym(RTLD_DEFAULT, "glReadPixels"));
  static bool done = false;
  bool shown = false;
  if (!done && read) {
    unsigned char pixel[4] = {};
    read(4, 200, 1, 1, kRgba, kUnsignedByte, pixel);  // the frame about to be shown
    shown = surround(pixel);
  }
  kolvbench::realSwap(display, drawable);
  if (shown && !done) {
    done = true;
    kolvbench::markFrame();
  }
}
