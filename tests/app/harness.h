// Test harness for the app library: each test runs inside a QCoreApplication
// (or QGuiApplication when KOLV_TEST_GUI is set), headless, with its own
// application-data folders in a temporary directory.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <source_location>
#include <type_traits>
#include <functional>
#include <mutex>
#include <thread>

namespace kolv::test {

// The temporary root that HOME and the XDG folders point at for this run.
QString sandboxRoot();

// The environment the program was started with, before the harness made it
// private and fixed (a display's own platform, theme, fonts and scaling).
QProcessEnvironment startEnvironment();

// Set before main by programs whose tests need a process each (an AppModel,
// like the product's, lives as long as its process: work it leaves running
// would resume into the next test). Run with several tests selected, such a
// program runs each of them in a child of its own.
extern bool processPerTest;

namespace detail {
template <typename T>
QCoro::Task<std::optional<T>> caught(QCoro::Task<T> task, std::exception_ptr* error) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return std::nullopt;
}
inline QCoro::Task<bool> caught(QCoro::Task<> task, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return true;
}
// Aborts the program, naming the waiting place, when it is not dismissed
// in time. A thread of its own: the event loop may be what is stuck.
class Watchdog {
 public:
  explicit Watchdog(std::source_location where)
      : thread_([this, where] {
          std::unique_lock lock(mutex_);
          // Under every test's own time-out, above any wait a test means.
          if (!dismissed_.wait_for(lock, std::chrono::seconds(90), [this] { return done_; })) {
            std::fprintf(stderr, "%s:%u: an awaited coroutine did not end within 90 s\n", where.file_name(),
                         static_cast<unsigned>(where.line()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    dismissed_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable dismissed_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};
}  // namespace detail

// Runs the coroutine on the event loop until it completes and hands on what
// it threw (QCoro's waitFor alone ends its loop only on success). A coroutine
// that never ends stops the test program with the place that waited, well
// before the test's own time-out, which names nothing.
template <typename T>
T await(QCoro::Task<T>&& task, std::source_location where = std::source_location::current()) {
  const detail::Watchdog watchdog(where);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    QCoro::waitFor(detail::caught(std::move(task), &error));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result = QCoro::waitFor(detail::caught(std::move(task), &error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Spins the event loop until pred() holds or the limit passes; gives pred().
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kolv::test
