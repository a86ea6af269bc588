// The harness's wait: it sleeps on the event loop between looks at its
// condition instead of spinning a core, sees a condition an event sets at
// once and one no event announces within a step, and gives up at its limit.
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, SleepsBetweenLooksWhileNothingHappens) {
  int looks = 0;
  EXPECT_FALSE(waitUntil([&] { return ++looks < 0; }, 1s));
  // A step is 20 ms: about 50 looks in a second, fewer on a busy machine. A
  // wait that spins looks hundreds of thousands of times.
  EXPECT_LT(looks, 500);
  EXPECT_GE(looks, 2);
}

TEST(WaitUntil, SeesWhatAnEventOrAnotherThreadMakesTrue) {
  bool set = false;
  QTimer::singleShot(50ms, [&] { set = true; });
  EXPECT_TRUE(waitUntil([&] { return set; }, 60s));

  std::atomic<bool> done = false;
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  EXPECT_TRUE(waitUntil([&] { return done.load(); }, 60s));
  other.join();
}

}  // namespace
}  // namespace kolv::test
