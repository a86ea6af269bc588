/*
 * Serves the keychain calls from a hash: each operation waits for the event loop, then checks its
 * own fault flag, so a failing call leaves the items untouched.
 */
#include "app/service/keychain_memory.h"

#include <qcoro/qcorotimer.h>

#include <QTimer>

namespace kolv {

namespace {
// The real store answers later, never during the call; so does this one.
QCoro::Task<> later() {
  QTimer timer;
  timer.setSingleShot(true);
  // Fires only from a running event loop; without one the caller never resumes.
  timer.start(0);
  co_await timer;
}
}  // namespace

QCoro::Task<std::optional<QString>> MemoryKeychain::read(QString key) {
  co_await later();
  if (faults.read) throw KeychainError("The keychain is locked");
  const auto it = items.constFind(key);
  // A stored empty string is still returned as a value.
  if (it == items.cend()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<> MemoryKeychain::write(QString key, QString value) {
  co_await later();
  if (faults.write) throw KeychainError("The keychain is locked");
  // Replaces any value already under the key.
  items.insert(key, value);
}

QCoro::Task<> MemoryKeychain::remove(QString key) {
  co_await later();
  if (faults.remove) throw KeychainError("Could not delete the entry");
  items.remove(key);
}

}  // namespace kolv
