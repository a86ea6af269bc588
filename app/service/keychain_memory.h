// A keychain held in memory, for tests: it behaves like the system one and can
// be told to fail.
#pragma once

#include <QHash>

#include "app/service/keychain.h"

namespace kolv {

class MemoryKeychain : public Keychain {
 public:
  struct Faults {
    bool read = false;
    bool write = false;
    bool remove = false;
  };

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;

  // Operations of the kinds set fail with KeychainError until changed.
  Faults faults;
  // What is stored, for tests to look at and seed.
  QHash<QString, QString> items;
};

}  // namespace kolv
