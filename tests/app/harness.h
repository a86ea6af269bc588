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
#include <functional>

namespace kolv::test {

// The temporary root that HOME and the XDG folders point at for this run.
QString sandboxRoot();

// Runs the coroutine on the event loop until it completes; fails the test
// after the limit (a hang is a fault, not a wait).
template <typename T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// Spins the event loop until pred() holds or the limit passes; gives pred().
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kolv::test
