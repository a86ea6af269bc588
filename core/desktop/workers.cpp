#include "desktop/workers.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kolvd {

namespace {

// A few wait, of all stack sizes together, and not for long: an idle daemon
// holds no threads for tasks that do not come. Each kept thread keeps its
// stack's pages and its share of the heap's caches, so a bound per stack
// size would let the daemon grow by a few threads more for every size.
constexpr size_t kKeptIdle = 4;
constexpr std::chrono::seconds kIdleFor{30};

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;  // guarded by mu; handed without one: end
  bool handed = false;        // guarded by mu
  uint64_t since = 0;         // when it began to wait; guarded by the pool's mu
};

struct Pool {
  std::mutex mu;
  std::map<size_t, std::vector<Worker*>> idle;  // by stack size; guarded by mu
  size_t idleCount = 0;                           // of all sizes; guarded by mu
  uint64_t order = 0;                             // guarded by mu
};

// With the pool's mu held: the thread that has waited longest, of any size,
// leaves the pool and ends.
void evictOldest(Pool& p) {
  std::vector<Worker*>* from = nullptr;
  for (auto& [size, idle] : p.idle)
    if (!idle.empty() && (!from || idle.front()->since < from->front()->since)) from = &idle;
  if (!from) return;
  Worker* w = from->front();
  from->erase(from->begin());
  --p.idleCount;
  std::lock_guard wl(w->mu);
  w->job = nullptr;
  w->handed = true;
  w->cv.notify_one();
}

// Never destroyed: idle threads still wait on it while the process exits.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

struct First {
  std::function<void()> job;
  size_t stack;
};

void* body(void* arg) {
  std::unique_ptr<First> first(static_cast<First*>(arg));
  const size_t stack = first->stack;
  std::function<void()> job = std::move(first->job);
  first.reset();
  Pool& p = pool();
  Worker me;
  for (;;) {
    job();
    job = nullptr;
    {
      std::lock_guard g(p.mu);
      // The one that has waited longest makes room: the sizes in use now
      // are the likely next ones.
      if (p.idleCount >= kKeptIdle) evictOldest(p);
      me.since = ++p.order;
      p.idle[stack].push_back(&me);
      ++p.idleCount;
    }
    std::unique_lock l(me.mu);
    if (!me.cv.wait_for(l, kIdleFor, [&] { return me.handed; })) {
      l.unlock();
      {
        std::lock_guard g(p.mu);
        auto& idle = p.idle[stack];
        auto it = std::find(idle.begin(), idle.end(), &me);
        if (it != idle.end()) {
          idle.erase(it);
          --p.idleCount;
          return nullptr;
        }
      }
      // Taken just as the wait ran out: the task is on its way.
      l.lock();
      me.cv.wait(l, [&] { return me.handed; });
    }
    job = std::move(me.job);
    me.job = nullptr;
    me.handed = false;
    if (!job) return nullptr;  // made room for another
  }
}

}  // namespace

Error spawn(std::function<void()> fn, size_t stack) {
  Pool& p = pool();
  {
    std::lock_guard g(p.mu);
    auto& idle = p.idle[stack];
    if (!idle.empty()) {
      Worker* w = idle.back();
      idle.pop_back();
      --p.idleCount;
      std::lock_guard wl(w->mu);
      w->job = std::move(fn);
      w->handed = true;
      w->cv.notify_one();
      return {};
    }
  }
  auto* first = new First{std::move(fn), stack};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int r = pthread_create(&t, &attr, body, first);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete first;
    return std::string("thread: ") + std::strerror(r);
  }
  return {};
}

size_t idleWorkers(size_t stack) {
  Pool& p = pool();
  std::lock_guard g(p.mu);
  auto it = p.idle.find(stack);
  return it == p.idle.end() ? 0 : it->second.size();
}

size_t idleWorkers() {
  Pool& p = pool();
  std::lock_guard g(p.mu);
  return p.idleCount;
}

}  // namespace kolvd
