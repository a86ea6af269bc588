// Test harness for the app library: each test runs inside a QCoreApplication
// (or QGuiApplication when KOLV_TEST_GUI is set), headless, with its own
// application-data folders in a temporary directory.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <functional>

namespace kolv::test {

// The temporary root that HOME and the XDG folders point at for this run.
QString sandboxRoot();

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
}  // namespace detail

// Runs the coroutine on the event loop until it completes and hands on what
// it threw (QCoro's waitFor alone ends its loop only on success).
template <typename T>
T await(QCoro::Task<T>&& task) {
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
