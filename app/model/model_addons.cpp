// AppModel: the requests that pages send to their own service paths, and the
// messages of their failures.

#include <QJsonDocument>
#include <QJsonObject>

#include "app/config/json_conf.h"
#include "app/model/model.h"
#include "app/records/subscription.h"
#include "app/service/api.h"

namespace kolv {

namespace {
constexpr int kOpenTimeout = 12;
}  // namespace

QString AppModel::addonProblem(const ApiError& e) {
  if (e.kind == QLatin1String("network")) return QStringLiteral("Нет связи с сервером. Проверьте интернет.");
  if (e.kind == QLatin1String("slow")) return QStringLiteral("Слишком много попыток. Попробуйте через час.");
  const QString word = e.error();
  if (word == QLatin1String("method"))
    return QStringLiteral("Этот способ оплаты сейчас недоступен. Выберите другой.");
  if (word == QLatin1String("provider"))
    return QStringLiteral(
        "Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты.");
  if (word == QLatin1String("enough")) return QStringLiteral("Баланса уже хватает. Нажмите ещё раз.");
  if (word == QLatin1String("slots"))
    return QStringLiteral("Добавить устройства к этой подписке сейчас нельзя.");
  if (word == QLatin1String("not_owned")) return QStringLiteral("Этой подписки нет в вашем аккаунте.");
  if (word == QLatin1String("email")) return QStringLiteral("Проверьте адрес почты.");
  return QStringLiteral("Не получилось. Попробуйте через минуту или напишите в поддержку.");
}

QCoro::Task<AppModel::Asked> AppModel::addonAsk(QString path, QJsonObject body) {
  addonError.reset();
  Asked asked;
  std::optional<ApiError> failure;
  try {
    asked.reply = co_await api->call(path, body, 40);
  } catch (const ApiError& e) {
    failure = e;
  }
  if (!failure) co_return asked;
  qCWarning(logModel).noquote() << "addons:" << path << "failed:" << failure->text();
  if (failure->kind == QLatin1String("auth")) {
    co_await expired();
    notify();
    co_return asked;
  }
  asked.error = addonProblem(*failure);
  addonError = asked.error;
  co_return asked;
}

QString AppModel::addonKey(const QString& path, const QJsonObject& body, qint64 method) {
  return path + '/' + QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)) + '/' +
         QString::number(method);
}

namespace {

// A payment reply the app can open: not refused, with its order number.
bool payable(const QJsonObject& reply) {
  return reply.value("ok") != QJsonValue(false) && reply.value("order").isDouble();
}

const char* const kNoOrder = "Не получилось. Попробуйте через минуту или напишите в поддержку.";

}  // namespace

namespace {
// Ends a purchase spell on every way out, failures included.
struct BuyingSpell {
  AppModel& model;
  ~BuyingSpell() {
    model.buying = false;
    model.notify();
  }
};
}  // namespace

QCoro::Task<AppModel::AddonBought> AppModel::addonBuy(QString path, QJsonObject body, QString what,
                                                      qint64 method, QString payAction) {
  AddonBought outcome;
  if (buying || order) co_return outcome;
  QJsonObject first = body;
  first.insert("nonce", nonceFor(addonKey(path, body, method)));
  buying = true;
  const BuyingSpell spell{*this};
  // Stored when keepNonce returns, synced while the service answers.
  std::unique_ptr<Timer> busy = busyLater();
  co_await keepNonce();
  const Asked answer = co_await addonAsk(path, first);
  if (!answer.reply) {
    // The token stays, so a second press for the same purchase reuses it.
    outcome.error = answer.error;
    co_return outcome;
  }
  // Its removal goes to the disk while the payment step is asked: a kill
  // before it lands leaves the token of this very purchase, which the
  // service answers as the one it knows, as after a kill before the drop.
  QCoro::Task<> dropping = dropNonce();
  const QJsonValue statusValue = answer.reply->value("status");
  const QString status = statusValue.isString() ? statusValue.toString() : QString();
  if (status != QLatin1String("short")) {
    co_await std::move(dropping);
    if (answer.reply->value("ok") == QJsonValue(true)) {
      shopResult = QStringLiteral("done");
      shopWhat = what;
      reloadMe();
    }
    outcome.result = status;
    co_return outcome;
  }
  QJsonObject second = body;
  second.insert("action", payAction);
  second.insert("method", method);
  const Asked paid = co_await addonAsk(path, second);
  co_await std::move(dropping);
  if (!paid.reply) {
    outcome.error = paid.error;
    co_return outcome;
  }
  if (!payable(*paid.reply)) {
    addonError = QString::fromUtf8(kNoOrder);
    outcome.error = addonError;
    co_return outcome;
  }
  std::optional<QString> uuid;
  if (body.value("uuid").isString()) uuid = body.value("uuid").toString();
  const bool opened = co_await addonOrder(*paid.reply, uuid, what);
  if (!opened) {
    addonError = QString::fromUtf8(kNoOrder);
    outcome.error = addonError;
    co_return outcome;
  }
  outcome.result = QStringLiteral("pay");
  co_return outcome;
}

QCoro::Task<AppModel::AddonBought> AppModel::addonPay(QJsonObject body) {
  AddonBought outcome;
  if (buying || order) co_return outcome;
  const QString path = QStringLiteral("/api/app/balance");
  // A top-up carries a nonce too: one asked again after a kill makes no
  // second payment order.
  QJsonObject asked = body;
  asked.insert("nonce", nonceFor(addonKey(path, body, body.value("method").toInteger())));
  buying = true;
  const BuyingSpell spell{*this};
  std::unique_ptr<Timer> busy = busyLater();
  co_await keepNonce();
  const Asked answer = co_await addonAsk(path, asked);
  if (!answer.reply) {
    outcome.error = answer.error;
    co_return outcome;
  }
  // Its removal goes to the disk while the payment page opens.
  QCoro::Task<> dropping = dropNonce();
  // Any reply is the order, whatever its "status" and "ok"; one without an
  // order number opens nothing and has no message of its own.
  const bool opened = co_await addonOrder(*answer.reply, std::nullopt, QStringLiteral("topup"));
  co_await std::move(dropping);
  if (opened) outcome.result = QStringLiteral("pay");
  co_return outcome;
}

// The shop's payment order: stored, watched and its page opened.
QCoro::Task<bool> AppModel::addonOrder(QJsonObject reply, std::optional<QString> uuid, QString what) {
  try {
    co_await payOrder(std::move(reply), std::move(uuid), std::move(what));
  } catch (const FormatError&) {
    co_return false;
  }
  co_return true;
}

void AppModel::openCabinet(const QString& to) { unawaited(openCabinetAsync(to), "openCabinet"); }

QCoro::Task<> AppModel::openCabinetAsync(QString to) {
  if (!ownShop()) co_return;
  if (!session) {
    const bool opened = co_await launchAsync(botUrl());
    if (!opened) {
      note = QStringLiteral("Не удалось открыть браузер");
      notify();
    }
    co_return;
  }
  QJsonObject body{{"to", to}};
  if (to == QLatin1String("renew")) {
    const std::shared_ptr<const Sub> current = sub();
    body.insert("uuid", current ? current->uuid : QString());
  }
  std::optional<ApiError> failure;
  QJsonObject reply;
  try {
    reply = co_await api->call(QStringLiteral("/api/app/open"), body, kOpenTimeout);
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) {
    if (failure->kind == QLatin1String("auth")) {
      co_await expired();
    } else if (failure->kind == QLatin1String("network")) {
      note = QStringLiteral("Нет связи с кабинетом. Попробуйте ещё раз.");
    } else {
      note = QStringLiteral("Кабинет временно недоступен");
    }
    notify();
    co_return;
  }
  // Only an https address of the service is opened.
  const QJsonValue url = reply.value("url");
  const QString link = url.isString() ? api->onGoodAddress(url.toString()) : QString();
  bool opened = false;
  if (Api::safe(link)) opened = co_await launchAsync(link);
  if (!opened) note = QStringLiteral("Не удалось открыть браузер");
  notify();
}

}  // namespace kolv
