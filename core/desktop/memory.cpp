#include "desktop/memory.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kolvd {

namespace {

constexpr auto kQuiet = std::chrono::milliseconds(500);  // a burst is over after this long

struct Trimmer {
  std::mutex m;
  std::condition_variable cv;
  bool dirty = false;
  bool running = false;
};

// Never destroyed: its thread may still run while the process exits.
Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

void trimLoop() {
  Trimmer& t = trimmer();
  std::unique_lock l(t.m);
  while (t.dirty) {
    // Wait until nothing was freed for a quiet spell, then trim once.
    do {
      t.dirty = false;
      t.cv.wait_for(l, kQuiet, [] { return false; });
    } while (t.dirty);
    l.unlock();
    ::malloc_trim(0);
    l.lock();
  }
  t.running = false;
}

}  // namespace

void tuneMemory() {
  // A fixed threshold also turns off glibc's habit of raising it after a
  // large free, which would keep the next 16 MiB lines in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
}

void released() {
  Trimmer& t = trimmer();
  std::lock_guard l(t.m);
  t.dirty = true;
  // The trimmer looks again when its quiet spell is over: waking it at
  // every release would cost a switch per closed connection.
  if (t.running) return;
  t.running = true;
  try {
    std::thread(trimLoop).detach();
  } catch (...) {
    t.running = false;  // no thread now; the next release tries again
  }
}

}  // namespace kolvd
