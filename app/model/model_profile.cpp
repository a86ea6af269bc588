// AppModel: the account page's road to the service and the deletion gate.
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "app/desktop/opener.h"
#include "app/model/model.h"

namespace kolv {

QCoro::Task<AppModel::Asked> AppModel::accountCall(QJsonObject body) {
  const QJsonObject device =
      QJsonDocument::fromJson(QByteArray::fromStdString(json::encode(this->device->toJson()))).object();
  QJsonObject request{{QStringLiteral("device"), device}};
  for (auto it = body.begin(); it != body.end(); ++it) request.insert(it.key(), it.value());
  co_return co_await addonAsk(QStringLiteral("/api/app/account"), request);
}

bool AppModel::deletionTyped(const QString& word, const QString& code, bool totp) {
  const QString upper = word.trimmed().toUpper();
  if (upper != QStringLiteral("УДАЛИТЬ") && upper != QLatin1String("DELETE")) return false;
  return !totp || code.trimmed().size() >= 6;
}

// launch keeps to the schemes of web pages and chats; a key URI goes only
// to an authenticator, from the set-up page's own button.
QCoro::Task<bool> AppModel::launchAuthenticator(QString uri) {
  const std::optional<QUrl> address = opener::allowed(uri, opener::Source::key);
  if (!address) co_return false;
  co_return co_await opener::open(*address, clock());
}

}  // namespace kolv
