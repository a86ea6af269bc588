// AppModel: home routers. The routers page's list and the purchase of a
// router for a subscription, through the shared purchase state.
#include <QPointer>

#include "app/model/model.h"

namespace kolv {

namespace {

const QString kRoutersPath = QStringLiteral("/api/app/routers");

// An empty optional becomes an explicit null, because an invalid QVariant would reach QML as
// undefined.
QVariant nullable(const std::optional<QJsonObject>& v) {
  return v ? QVariant(v->toVariantMap()) : QVariant::fromValue(nullptr);
}
QVariant nullable(const std::optional<QString>& v) {
  return v ? QVariant(*v) : QVariant::fromValue(nullptr);
}

}  // namespace

// Returns a number at once; the result comes later in routersAnswered with the same number, so a
// caller can match them. routerBuy draws from the same counter, so a list request and a purchase
// do not share a number.
int AppModel::routersList() {
  const int ask = ++routersAsks_;
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would die with this local object at the first suspension that outlives the
  // function. The QPointer is tested after the wait because the model may be gone by then.
  auto run = [](QPointer<AppModel> self, int ask) -> QCoro::Task<> {
    try {
      const QJsonObject body{{"action", "list"}};
      const Asked asked = co_await self->addonAsk(kRoutersPath, body);
      if (self) emit self->routersAnswered(ask, nullable(asked.reply), nullable(asked.error));
    } catch (const std::exception& e) {
      qCWarning(logModel).noquote() << "routers: not asked:" << e.what();
      // A failure is answered too, with a null reply and a text to show, so the caller is not left
      // waiting on its number.
      if (self)
        emit self->routersAnswered(
            ask, QVariant::fromValue(nullptr),
            QStringLiteral("Не получилось. Попробуйте через минуту или напишите в поддержку."));
    }
  };
  unawaited(run(QPointer<AppModel>(this), ask), "routers: list");
  return ask;
}

// --- the purchase ---------------------------------------------------------------

QCoro::Task<AppModel::Bought> AppModel::routerBuyAsync(QString uuid, qint64 method) {
  Bought out;
  // One purchase at a time. The method may be 0 (no offer loaded): a
  // purchase the balance covers needs none.
  if (buying || order) {
    // A refused purchase leaves the status empty and passes on the current addonError; no request
    // is sent.
    out.error = addonError;
    co_return out;
  }
  const QJsonObject body{{"action", "buy"}, {"uuid", uuid}};
  try {
    const AddonBought bought = co_await addonBuy(kRoutersPath, body, QStringLiteral("router"), method);
    out.status = bought.result;
    out.error = bought.error;
  } catch (const std::exception& e) {
    qCWarning(logModel).noquote() << "routers: the purchase failed:" << e.what();
    out.error = QStringLiteral("Не получилось. Попробуйте через минуту или напишите в поддержку.");
  }
  co_return out;
}

int AppModel::routerBuy(const QString& uuid, int method) {
  const int ask = ++routersAsks_;
  auto run = [](QPointer<AppModel> self, int ask, QString uuid, qint64 method) -> QCoro::Task<> {
    // No try is needed here: routerBuyAsync turns a std::exception into an error text, so a failed
    // purchase still reaches the signal below.
    const Bought b = co_await self->routerBuyAsync(std::move(uuid), method);
    if (self) emit self->routerBought(ask, nullable(b.status), nullable(b.error));
  };
  unawaited(run(QPointer<AppModel>(this), ask, uuid, method), "routers: purchase");
  return ask;
}

}  // namespace kolv
