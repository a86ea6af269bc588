// Keyrings for tests: a Secret Service for a test's private session bus, and
// a double of a locked keyring that asks for its password.
#pragma once

#include <QString>
#include <coroutine>
#include <memory>

#include "app/service/keychain.h"

namespace kolv::test {

// Starts gnome-keyring's secrets component unlocked with a password (an
// empty one would wait for a prompt) and returns once it owns its name on
// the session bus; an error text, or an empty one.
QString startKeyring();

// startKeyring, with the account's session in it as the program keeps it.
bool keyringWithSession(const QString& session);

// A locked keyring: a write of the held key waits, as behind its password
// prompt, until answer(); answer(false) refuses it as a cancelled prompt
// does. Everything else goes straight to inner.
class AskingKeychain : public Keychain {
 public:
  explicit AskingKeychain(std::shared_ptr<Keychain> inner, QString held = QStringLiteral("session"))
      : inner_(std::move(inner)), held_(std::move(held)) {}
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;

  // A write waits for its answer.
  bool asking() const { return waiting_ != nullptr; }
  // Ends the wait on the next turn of the event loop: kept, or refused.
  void answer(bool keep);

 private:
  struct Prompt;
  std::shared_ptr<Keychain> inner_;
  QString held_;
  std::coroutine_handle<> waiting_;
  bool keep_ = false;
};

}  // namespace kolv::test
