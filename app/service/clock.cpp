/*
 * Arms callbacks either on Qt timers or in a map that only advance() walks, and builds sleep() on
 * after(), so a coroutine waits on whichever clock it was given. Dropping the returned handle
 * disarms the callback; for the manual clock that means erasing the map entry under the handle's
 * id. A manual clock and its handles may die in either order, because they share a pointer cell
 * that the clock's destructor empties.
 */
#include "app/service/clock.h"

#include <QTimer>

#include <utility>

namespace kolv {

namespace {

class QtTimer : public Timer {
 public:
  QtTimer(Clock::Duration delay, bool repeat, std::function<void()> fire) {
    timer_.setSingleShot(!repeat);
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
    timer_.start(delay);
  }

 private:
  QTimer timer_;
};

class SystemClock : public Clock {
 public:
  QDateTime now() const override { return QDateTime::currentDateTime(); }
  std::unique_ptr<Timer> after(Duration delay, std::function<void()> fire) override {
    return std::make_unique<QtTimer>(delay, false, std::move(fire));
  }
  std::unique_ptr<Timer> every(Duration period, std::function<void()> fire) override {
    return std::make_unique<QtTimer>(period, true, std::move(fire));
  }
};

// Resumes the awaiting coroutine from a timer of the clock.
struct Sleep {
  Clock& clock;
  Clock::Duration delay;
  std::unique_ptr<Timer>* timer;  // held by the waiting coroutine
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    *timer = clock.after(delay, [waiting] { waiting.resume(); });
  }
  void await_resume() noexcept {}
};

}  // namespace

QCoro::Task<> Clock::sleep(Duration delay) {
  // Held in this coroutine's frame, so destroying the frame during the wait also stops the timer
  // and nothing resumes a dead coroutine.
  std::unique_ptr<Timer> timer;
  co_await Sleep{*this, delay, &timer};
}

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

class ManualClock::Handle : public Timer {
 public:
  Handle(std::weak_ptr<ManualClock*> clock, quint64 id) : clock_(std::move(clock)), id_(id) {}
  ~Handle() override {
    // Erasing does nothing when a one-shot entry has already fired, since ids are not reused.
    if (auto clock = clock_.lock(); clock && *clock) (*clock)->timers_.erase(id_);
  }

 private:
  std::weak_ptr<ManualClock*> clock_;
  quint64 id_;
};

ManualClock::ManualClock(QDateTime start)
    : now_(std::move(start)), self_(std::make_shared<ManualClock*>(this)) {}

// timers_ is destroyed before self_, so a callback that owns a handle would otherwise erase from
// the map while it is being torn down.
ManualClock::~ManualClock() { *self_ = nullptr; }

std::unique_ptr<Timer> ManualClock::after(Duration delay, std::function<void()> fire) {
  return arm(delay, Duration::zero(), std::move(fire));
}

std::unique_ptr<Timer> ManualClock::every(Duration period, std::function<void()> fire) {
  // A zero period would fire for ever within one advance.
  return arm(period, std::max(period, Duration(1)), std::move(fire));
}

std::unique_ptr<Timer> ManualClock::arm(Duration delay, Duration period,
                                        std::function<void()> fire) {
  const quint64 id = next_++;
  // A negative delay counts as due now, and even advance(0) fires it.
  timers_.emplace(id, Entry{nowMs() + std::max<qint64>(delay.count(), 0), period, std::move(fire)});
  return std::make_unique<Handle>(self_, id);
}

// With a 400 ms repeating timer armed at 0, advance(1000) fires at 400 and 800, leaves the next at
// 1200 and ends at 1000. The map is searched afresh each round because a callback may arm or stop
// timers.
void ManualClock::advance(Duration step) {
  const qint64 end = nowMs() + step.count();
  for (;;) {
    auto first = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.at <= end && (first == timers_.end() || it->second.at < first->second.at))
        first = it;
    }
    if (first == timers_.end()) break;
    const quint64 id = first->first;
    // A timer left overdue by set() fires at the current time; the clock is not turned back to its
    // due time.
    if (first->second.at > nowMs()) now_ = QDateTime::fromMSecsSinceEpoch(first->second.at);
    // The call may stop this timer or arm others, so it gets a copy.
    std::function<void()> fire = first->second.fire;
    if (first->second.period == Duration::zero()) {
      timers_.erase(first);
    } else {
      first->second.at += first->second.period.count();
    }
    fire();
    (void)id;
  }
  now_ = QDateTime::fromMSecsSinceEpoch(end);
}

}  // namespace kolv
