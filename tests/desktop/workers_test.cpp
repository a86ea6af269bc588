// Task threads: a finished task's thread takes the next task, a few wait at
// most, and nothing a task held stays with a waiting thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/workers.h"

namespace kolvd {
namespace {

// A stack size of its own, so that no other task's threads take part.
constexpr size_t kStack = 192 * 1024;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  bool open = false;
  std::vector<std::thread::id> ran;
  void finished() {
    std::lock_guard g(mu);
    ran.push_back(std::this_thread::get_id());
    ++done;
    cv.notify_all();
  }
  bool await(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return done >= n; });
  }
  // A task that waits until the gate opens, on a thread of that stack size.
  Error spawnHeld(size_t stack) {
    return spawn(
        [this] {
          {
            std::unique_lock l(mu);
            // All run at the same time: none waits for another's thread.
            cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
          }
          finished();
        },
        stack);
  }
  void openAll() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Workers, TheNextTaskRunsOnTheThreadTheLastOneLeftAndReleasesWhatItHeld) {
  Gate gate;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_FALSE(spawn([&gate, held] { gate.finished(); }, kStack));
  held.reset();
  ASSERT_TRUE(gate.await(1));
  // The thread waits for more, and what its task captured is gone already.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!watch.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired()) << "an idle thread keeps its last task's captures";
  // Waiting means it registered as idle; the next task is handed to it.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idleWorkers(kStack) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(spawn([&gate] { gate.finished(); }, kStack));
  ASSERT_TRUE(gate.await(2));
  EXPECT_EQ(gate.ran[0], gate.ran[1]);
}

TEST(Workers, ABurstOfTasksRunsAtOnceAndOnlyAFewThreadsStay) {
  Gate gate;
  constexpr int kBurst = 12;
  for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(gate.spawnHeld(kStack));
  gate.openAll();
  ASSERT_TRUE(gate.await(kBurst));
  // Four come back to wait; the others end.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idleWorkers(kStack) < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(idleWorkers(kStack), 4u);
}

// Threads of this process now.
size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Workers, BurstsOfEveryStackSizeLeaveFourWaitingInAll) {
  // Sizes of their own: the daemon's tasks come in three.
  constexpr size_t kSizes[] = {kStack, kStack + 64 * 1024, kStack + 128 * 1024};
  constexpr int kBurst = 6;
  // Threads other than those that wait already (an earlier test's, in the
  // same process; its last ones may still be on their way out).
  const size_t others = threads() - idleWorkers();
  Gate gate;
  for (size_t stack : kSizes)
    for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(gate.spawnHeld(stack));
  gate.openAll();
  ASSERT_TRUE(gate.await(kBurst * 3));
  // The threads past the four end, and so do those that waited before; the
  // four that came back last wait (well within their idle time, after
  // which they would end too).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((threads() > others + 4 || idleWorkers() < 4) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LE(threads(), others + 4) << "idle threads are kept per stack size";
  EXPECT_EQ(idleWorkers(), 4u);
  EXPECT_EQ(idleWorkers(kSizes[0]) + idleWorkers(kSizes[1]) + idleWorkers(kSizes[2]), 4u);
}

}  // namespace
}  // namespace kolvd
