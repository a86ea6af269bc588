// The secure store for the account's secrets. The product keeps them in the
// desktop's Secret Service through QtKeychain; tests use the in-memory one.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kolv {

// A read, write or delete that the secure store did not carry out. The text
// names the failure, never the secret.
class KeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret, or nullopt when none is stored under the key. Throws
  // KeychainError when the store cannot answer.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Throws KeychainError when the value is not kept.
  virtual QCoro::Task<> write(QString key, QString value) = 0;
  // Deleting an absent key succeeds. Throws KeychainError when the value may
  // still be there.
  virtual QCoro::Task<> remove(QString key) = 0;
};

// The desktop's Secret Service; every key lives under the given service name.
// Never falls back to a plain file.
std::unique_ptr<Keychain> systemKeychain(QString service);

}  // namespace kolv
