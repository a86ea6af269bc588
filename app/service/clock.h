// Time as the model sees it: the current time and timers. The product runs on
// the system's clock; tests drive a manual one, so hour-long timers run in
// milliseconds and "now" is whatever the test says.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

namespace kolv {

// A running timer; destroying the handle stops it.
class Timer {
 public:
  virtual ~Timer() = default;
};

class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  virtual ~Clock() = default;

  // Local date and time.
  virtual QDateTime now() const = 0;
  qint64 nowMs() const { return now().toMSecsSinceEpoch(); }

  // Calls fire once after the delay, on the event loop.
  [[nodiscard]] virtual std::unique_ptr<Timer> after(Duration delay, std::function<void()> fire) = 0;
  // Calls fire every period, the first time one period from now.
  [[nodiscard]] virtual std::unique_ptr<Timer> every(Duration period,
                                                     std::function<void()> fire) = 0;

  // Completes after the delay.
  QCoro::Task<> sleep(Duration delay);

  // The system's clock, for the product.
  static Clock& system();
};

// A clock that moves only when told. Timers fire in the order they fall due,
// each at its own time, while advance() runs.
class ManualClock : public Clock {
 public:
  explicit ManualClock(QDateTime start = QDateTime::currentDateTime());
  ~ManualClock() override;

  QDateTime now() const override { return now_; }
  std::unique_ptr<Timer> after(Duration delay, std::function<void()> fire) override;
  std::unique_ptr<Timer> every(Duration period, std::function<void()> fire) override;

  // Moves time on by step, firing every timer that falls due on the way.
  void advance(Duration step);
  // Sets the time without firing anything (a clock that jumps).
  void set(QDateTime now) { now_ = std::move(now); }
  // Timers still armed.
  int pending() const { return static_cast<int>(timers_.size()); }

 private:
  struct Entry {
    qint64 at;
    Duration period;  // zero for a one-shot timer
    std::function<void()> fire;
  };
  class Handle;
  std::unique_ptr<Timer> arm(Duration delay, Duration period, std::function<void()> fire);

  QDateTime now_;
  std::shared_ptr<ManualClock*> self_;  // cleared on destruction; handles test it
  std::map<quint64, Entry> timers_;     // by arming order, which breaks ties
  quint64 next_ = 0;
};

}  // namespace kolv
