// Guesses when the domain of a typed e-mail address is a slip of a well-known
// provider's, so the sign-in form can offer the right address before it asks
// for a code. Pure functions, no state.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace kolv::mail_typo {

// The part after the last "@"; the whole text without one.
QString mailDomain(const QString& address);
// The whole corrected address, or none when the domain looks right or
// cannot be judged.
std::optional<QString> mailTypo(const QString& address);

// Exposed for tests.
std::optional<QString> rightDomain(const QString& domain);
bool oneSlip(const QString& a, const QString& b);

}  // namespace kolv::mail_typo

namespace kolv {

// The hint for the screens: an empty text stands for none.
class MailTypo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QString mailDomain(const QString& address) const {
    return mail_typo::mailDomain(address);
  }
  Q_INVOKABLE QString mailTypo(const QString& address) const {
    return mail_typo::mailTypo(address).value_or(QString());
  }
};

}  // namespace kolv
