// AppModel: the shop's offer, purchases with their nonce, the open payment
// order with its poll, and the outcome the paying pages show.
#include <QJsonDocument>

#include "app/records/shop_data.h"
#include "app/records/subscription.h"
#include "app/service/api.h"
#include "app/service/store.h"
#include "app/model/model.h"

namespace kolv {

namespace {

using std::chrono::seconds;

// A QML uuid argument: null, undefined and "" are none.
std::optional<QString> uuidOf(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  const QString s = v.toString();
  if (s.isEmpty()) return std::nullopt;
  return s;
}

QString keyOf(const std::optional<QString>& uuid) { return uuid.value_or(QString()); }

QString shopProblem(const ApiError& e) {
  if (e.kind == QLatin1String("network")) return QStringLiteral("Нет связи с сервером. Проверьте интернет.");
  if (e.kind == QLatin1String("http"))
    return QStringLiteral("Эта подписка не найдена. Обновите список и попробуйте ещё раз.");
  return QStringLiteral("Магазин временно недоступен. Попробуйте через минуту.");
}

QVariant orNull(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant::fromValue(nullptr); }
QVariant orNull(const std::optional<qint64>& v) { return v ? QVariant(*v) : QVariant::fromValue(nullptr); }

// Waits for an account refresh whose failure is the refresh's own to show.
QCoro::Task<> refreshQuietly(AppModel* self) {
  try {
    co_await self->refreshAsync();
  } catch (const std::exception& e) {
    qCWarning(logModel).noquote() << "orders: the refresh after a purchase failed:" << e.what();
  }
}

}  // namespace

// --- what QML reads ---------------------------------------------------------------

QVariant AppModel::qml_shop() const {
  if (!shop) return QVariant::fromValue(nullptr);
  // Made once per offer: screens read it at every change.
  if (shopViewOf_.lock() == shop) return shopView_;
  const Shop& s = *shop;
  QVariantList months;
  for (qint64 m : s.months) months << m;
  QVariantList methods;
  for (const PayMethod& m : s.methods)
    methods << QVariantMap{{"id", m.id}, {"label", m.label}, {"fee", m.fee}};
  QVariant starter = QVariant::fromValue(nullptr);
  if (s.starter)
    starter = QVariantMap{{"title", s.starter->title},       {"free", s.starter->free},
                          {"price", s.starter->price},       {"days", s.starter->days},
                          {"trafficGb", s.starter->trafficGb}, {"devices", s.starter->devices},
                          {"channel", orNull(s.starter->channel)}};
  shopViewOf_ = shop;
  shopView_ = QVariantMap{{"uuid", orNull(s.uuid)},
                     {"name", s.name},
                     {"days", s.days},
                     {"trial", s.trial},
                     {"months", months},
                     {"devicesChoice", s.devicesChoice},
                     {"baseDevices", s.baseDevices},
                     {"nowDevices", s.nowDevices},
                     {"maxDevices", s.maxDevices},
                     {"balance", s.balance},
                     {"methods", methods},
                     {"starter", starter},
                     {"promoCode", orNull(s.promoCode)},
                     {"promoPercent", s.promoPercent},
                     {"traffic", s.traffic},
                     {"terms", s.terms}};
  return shopView_;
}

qint64 AppModel::shopPrice(int months, int devices) const { return shop ? shop->price(months, devices) : 0; }
qint64 AppModel::shopSaving(int months, int devices) const { return shop ? shop->saving(months, devices) : 0; }

QVariant AppModel::qml_order() const {
  if (!order) return QVariant::fromValue(nullptr);
  return QVariantMap{{"id", order->id},         {"payUrl", order->payUrl},
                     {"amount", order->amount}, {"expiresAt", orNull(order->expiresAt)},
                     {"uuid", orNull(order->uuid)}, {"what", order->what}};
}

// --- the offer ----------------------------------------------------------------------

void AppModel::loadShop(const QVariant& uuid) { unawaited(loadShopAsync(uuidOf(uuid)), "orders: shop"); }

QCoro::Task<> AppModel::loadShopAsync(std::optional<QString> uuid) {
  const QString key = keyOf(uuid);
  const quint64 seq = ++shopSeq_;
  // Another subscription's offer must not stand under this one's page.
  if (shopFor != key) shop.reset();
  shopFor = key;
  shopError.reset();
  notify();
  QJsonObject reply;
  std::optional<ApiError> failure;
  const QJsonObject request{{"uuid", key}, {"store", device->store}};
  try {
    reply = co_await api->call(QStringLiteral("/api/app/shop"), request, 12);
  } catch (const ApiError& e) {
    failure = e;
  }
  // A later load (or the page's close) decides.
  if (seq != shopSeq_) co_return;
  if (failure) {
    shop.reset();
    if (failure->kind == QLatin1String("auth")) {
      co_await expired();
    } else {
      shopError = shopProblem(*failure);
    }
    notify();
    co_return;
  }
  try {
    shop = std::make_shared<const Shop>(reply);
  } catch (const FormatError& e) {
    qCWarning(logModel).noquote() << "orders: an offer that cannot be read:" << e.what();
    shop.reset();
    shopError = QStringLiteral("Магазин временно недоступен. Попробуйте через минуту.");
  }
  notify();
}

void AppModel::closeShop() {
  ++shopSeq_;  // a load under way no longer puts its offer back
  shop.reset();
  shopFor.reset();
  shopResult.reset();
  payError.reset();
  shopError.reset();
  altMethod.reset();
  notify();
}

void AppModel::shopPageOpened(const QVariant& uuid) { shopPages_ << keyOf(uuidOf(uuid)); }

void AppModel::shopPageClosed(const QVariant& uuid) {
  // On the next turn: the page goes while its tree is torn down.
  const QString key = keyOf(uuidOf(uuid));
  QMetaObject::invokeMethod(this, [this, key] { shopPageGone(key); }, Qt::QueuedConnection);
}

void AppModel::shopPageGone(const QString& key) {
  shopPages_.removeOne(key);
  if (shopPages_.isEmpty()) {
    closeShop();
    return;
  }
  // Another shop page stays: its offer stays with it.
  shopResult.reset();
  payError.reset();
  altMethod.reset();
  if (shopFor == key && !shopPages_.contains(key)) {
    ++shopSeq_;
    shop.reset();
    shopFor.reset();
    shopError.reset();
  }
  notify();
}

// --- buying -------------------------------------------------------------------------

namespace {
const QString kStoredNonce = QStringLiteral("buy_nonce");
}  // namespace

std::unique_ptr<Timer> AppModel::busyLater() {
  // Under a tenth of a second a person takes as at once. A redraw sooner
  // would take the window's thread from the request (a page's bindings and
  // its frame, drawn in software here), and a quick answer redraws once,
  // with its outcome; the purchase guard holds from the press either way.
  return clock_.after(std::chrono::milliseconds(100), [this] { notify(); });
}

QString AppModel::nonceFor(const QString& key) {
  if (!buyKey) {
    // A run that ended while its purchase was on the way left these.
    const QJsonObject kept = QJsonDocument::fromJson(store->text(kStoredNonce).value_or(QString()).toUtf8()).object();
    const QString keptKey = kept.value("key").toString();
    const QString keptNonce = kept.value("nonce").toString();
    if (!keptKey.isEmpty() && keptNonce.size() == 22) {
      buyKey = keptKey;
      nonce = keptNonce;
    }
  }
  if (!buyKey || *buyKey != key || !nonce) {
    buyKey = key;
    nonce = token(16);
  }
  return *nonce;
}

QCoro::Task<> AppModel::keepNonce() {
  if (!buyKey || !nonce) co_return;
  const QJsonObject kept{{"key", *buyKey}, {"nonce", *nonce}};
  try {
    // In the key file when this returns, so before the request leaves: a
    // kill or crash from then on leaves it for the next run. The sync to
    // the disk follows on the store's thread while the service answers.
    co_await store->setTextNow(kStoredNonce, QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)));
  } catch (const StoreError& e) {
    // The purchase still goes; only a kill during it would lose its nonce.
    qCWarning(logModel).noquote() << "orders: the purchase's nonce is not stored:" << e.what();
  }
}

QCoro::Task<> AppModel::dropNonce() {
  buyKey.reset();
  try {
    co_await store->setText(kStoredNonce, std::nullopt);
  } catch (const StoreError& e) {
    qCWarning(logModel).noquote() << "orders: the purchase's nonce stays stored:" << e.what();
  }
}

void AppModel::buy(int devices, int method, int months, bool starter, const QVariant& forUuid) {
  unawaited(buyAsync(devices, method, months, starter, uuidOf(forUuid)), "orders: buy");
}

QCoro::Task<> AppModel::buyAsync(qint64 devices, qint64 method, qint64 months, bool starter,
                                 std::optional<QString> forUuid) {
  // Only from the offer the page on screen shows.
  if (!shop || shopFor != keyOf(forUuid)) co_return;
  const std::optional<QString> uuid = shop->uuid;
  if (buying || order) co_return;
  const QString key = starter ? QStringLiteral("starter/%1").arg(method)
                              : QStringLiteral("%1/%2/%3/%4")
                                    .arg(uuid.value_or(QStringLiteral("null")))
                                    .arg(months)
                                    .arg(devices)
                                    .arg(method);
  const QString once = nonceFor(key);
  QJsonObject body;
  if (starter) {
    body = QJsonObject{{"plan", "starter"}, {"method", method}, {"nonce", once}};
  } else {
    body = QJsonObject{{"uuid", keyOf(uuid)},
                       {"months", months},
                       {"devices", devices},
                       {"method", method},
                       {"nonce", once}};
  }
  buying = true;
  payError.reset();
  altMethod.reset();
  std::exception_ptr fault;
  try {
    // The nonce is in the key file before the request leaves; its sync to
    // the disk follows while the service answers.
    std::unique_ptr<Timer> busy = busyLater();
    co_await keepNonce();
    QJsonObject reply;
    std::optional<ApiError> failure;
    try {
      reply = co_await api->call(QStringLiteral("/api/app/buy"), body, 40);
    } catch (const ApiError& e) {
      failure = e;
    }
    busy.reset();
    if (failure) {
      // After a failed connection the service may have made the order: the
      // retry says so with the same nonce. Any answer of the service ends it.
      if (failure->kind != QLatin1String("network")) co_await dropNonce();
      if (failure->kind == QLatin1String("auth")) {
        co_await expired();
      } else {
        payError = buyProblem(*failure);
        const QString word = failure->error();
        if (word == QLatin1String("starter") || word == QLatin1String("method") ||
            word == QLatin1String("short"))
          unawaited(loadShopAsync(forUuid), "orders: shop");
      }
    } else if (reply.value("status").toString() == QLatin1String("pay")) {
      // The nonce goes with the order's storing (payOrder), once the reply
      // is read: an unreadable one may still stand for an order the service
      // made.
      co_await payOrder(reply, uuid, QStringLiteral("sub"));
    } else {
      co_await dropNonce();
      const QJsonValue got = reply.value("uuid");
      std::optional<QString> boughtUuid = uuid;
      if (got.isString() && !got.toString().isEmpty()) boughtUuid = got.toString();
      co_await bought(boughtUuid);
    }
  } catch (...) {
    fault = std::current_exception();
  }
  buying = false;
  notify();
  if (fault) std::rethrow_exception(fault);
}

QString AppModel::buyProblem(const ApiError& e) {
  if (e.kind == QLatin1String("network"))
    return QStringLiteral("Нет связи с сервером. Проверьте интернет и нажмите ещё раз.");
  if (e.kind == QLatin1String("slow"))
    return QStringLiteral("Слишком много попыток оплаты. Попробуйте через час или напишите в поддержку.");
  const QString word = e.error();
  if (word == QLatin1String("starter")) {
    const QString why = e.body.value("why").toString();
    if (why == QLatin1String("channel"))
      return QStringLiteral("Сначала подпишитесь на наш канал, затем нажмите ещё раз.");
    if (why == QLatin1String("not_new"))
      return QStringLiteral("Пробный период уже был на этом аккаунте. Выберите тариф.");
    return QStringLiteral("Это предложение закончилось. Выберите тариф.");
  }
  if (word == QLatin1String("method"))
    return QStringLiteral("Этот способ оплаты сейчас недоступен. Выберите другой.");
  if (word == QLatin1String("provider")) {
    const QJsonValue alt = e.body.value("alt");
    if (alt.isDouble()) altMethod = shop_data::saturate(alt.toDouble());
    else altMethod.reset();
    return QStringLiteral("Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты.");
  }
  if (word == QLatin1String("short"))
    return QStringLiteral("Баланс изменился. Проверьте сумму и нажмите ещё раз.");
  if (word == QLatin1String("panel"))
    return QStringLiteral("Сервис временно недоступен. Деньги не списаны, попробуйте через минуту.");
  return QStringLiteral("Не получилось оформить. Попробуйте ещё раз или напишите в поддержку.");
}

QCoro::Task<> AppModel::bought(std::optional<QString> uuid) {
  shopResult = QStringLiteral("done");
  shopWhat = QStringLiteral("sub");
  const std::shared_ptr<const Sub> current = sub();
  if (uuid && !uuid->isEmpty() && (!current || current->uuid != *uuid)) {
    chosenSub = *uuid;
    co_await dropData();
    co_await store->setText(QStringLiteral("sub_uuid"), *uuid);
  }
  notify();
  co_await refreshQuietly(this);
}

// --- the order ----------------------------------------------------------------------

QCoro::Task<> AppModel::payOrder(QJsonObject reply, std::optional<QString> uuid, QString what) {
  const QJsonValue id = reply.value("order");
  if (!id.isDouble()) throw FormatError("orders: a payment reply without an order number");
  Order made;
  made.id = shop_data::saturate(id.toDouble());
  made.payUrl = reply.value("pay_url").toString();
  made.amount = shop_data::readInt(reply.value("amount"));
  if (const QJsonValue e = reply.value("expires_at"); e.isDouble())
    made.expiresAt = shop_data::saturate(e.toDouble());
  made.uuid = std::move(uuid);
  made.what = std::move(what);
  order = std::make_shared<const Order>(made);
  // A new purchase's order: the last one's outcome is over.
  shopResult.reset();
  // The order takes the purchase's place in the key file in one write,
  // before the browser is asked: a run that ends while the page opens
  // follows the order, and the next press is a purchase of its own, never
  // this paid order again. The sync is waited for after the browser.
  QCoro::Task<> write = store->setText(
      QStringLiteral("order"), QString::fromUtf8(QJsonDocument(made.toJson()).toJson(QJsonDocument::Compact)));
  buyKey.reset();
  try {
    co_await store->setTextNow(kStoredNonce, std::nullopt);
  } catch (const StoreError& e) {
    qCWarning(logModel).noquote() << "orders: the order is not stored before its page opens:" << e.what();
  }
  watchOrder();
  // The screens show the order once the browser has been asked: their
  // redraw before would stand between the press and the browser.
  QCoro::Task<> opening = openPaymentAsync();
  notify();
  co_await std::move(opening);
  co_await std::move(write);
}

void AppModel::readOrder(const std::optional<QString>& text) {
  order.reset();
  if (!text) return;
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
  if (!doc.isObject()) return;
  try {
    order = std::make_shared<const Order>(Order::fromJson(doc.object()));
  } catch (const FormatError&) {
    order.reset();
  }
}

void AppModel::openPayment() { unawaited(openPaymentAsync(), "orders: payment page"); }

QCoro::Task<> AppModel::openPaymentAsync() {
  if (!order) co_return;
  // A second try starts afresh: the last one's problem goes.
  if (payError) {
    payError.reset();
    notify();
  }
  const std::shared_ptr<const Order> opening = order;
  bool opened = false;
  if (Api::safe(opening->payUrl)) opened = co_await launchAsync(opening->payUrl);
  if (opened) co_return;
  // An order that ended while its page was opening has nothing to say.
  if (order != opening) co_return;
  payError = QStringLiteral(
      "Не удалось открыть страницу оплаты. Установите браузер или оплатите в личном кабинете.");
  notify();
}

void AppModel::watchOrder() {
  orderTimer.reset();
  if (!order) return;
  orderTimer = clock_.every(seconds(5), [this] {
    if (inFront) checkOrder();
  });
}

void AppModel::checkOrder() { unawaited(checkOrderAsync(), "orders: check"); }

QCoro::Task<> AppModel::checkOrderAsync() {
  if (!order || orderChecking || !session) co_return;
  orderChecking = true;
  std::exception_ptr fault;
  try {
    const std::shared_ptr<const Order> asked = order;
    QJsonObject reply;
    std::optional<ApiError> failure;
    const QJsonObject request{{"order", asked->id}};
    try {
      reply = co_await api->call(QStringLiteral("/api/app/order"), request, 12);
    } catch (const ApiError& e) {
      failure = e;
    }
    if (order != asked) {
      // Dropped or replaced while the service was asked.
    } else if (failure) {
      if (failure->kind == QLatin1String("auth")) {
        co_await expired();
        notify();
      } else if (failure->error() == QLatin1String("order")) {
        co_await closeOrder();
        notify();
      }
    } else {
      // Whatever "ok" says: a cancelled or failed order answers not ok, and
      // every word but these two ends it.
      const QString status = reply.value("status").toString();
      if (status != QLatin1String("pending") && status != QLatin1String("processing")) {
        const Order ended = *asked;
        const bool paid = status == QLatin1String("paid");
        const bool toBalance = paid && reply.value("error") == QJsonValue(true);
        // The order goes and its outcome comes in one step: a screen that
        // redraws while the key file is written never sees an order that
        // ended without one (it would take that for a refusal).
        QCoro::Task<> closing = closeOrder();
        shopWhat = ended.what;
        shopResult = toBalance ? QStringLiteral("balance") : paid ? QStringLiteral("done") : QStringLiteral("failed");
        co_await std::move(closing);
        if (toBalance) {
          notify();
          co_await refreshQuietly(this);
          // The open page's offer again, now with the new balance.
          std::optional<QString> again;
          if (shopFor && !shopFor->isEmpty()) again = shopFor;
          if (shop) co_await loadShopAsync(again);
        } else if (paid && ended.what == QLatin1String("sub")) {
          const QJsonValue made = reply.value("result_uuid");
          std::optional<QString> result = ended.uuid;
          if (made.isString() && !made.toString().isEmpty()) result = made.toString();
          co_await bought(result);
        } else if (paid) {
          notify();
          co_await refreshQuietly(this);
        }
        notify();
      }
    }
  } catch (...) {
    fault = std::current_exception();
  }
  orderChecking = false;
  if (fault) std::rethrow_exception(fault);
}

QCoro::Task<> AppModel::closeOrder() {
  order.reset();
  payError.reset();
  watchOrder();
  co_await store->setText(QStringLiteral("order"), std::nullopt);
}

void AppModel::dropOrder() { unawaited(dropOrderAsync(), "orders: drop"); }

QCoro::Task<> AppModel::dropOrderAsync() {
  co_await closeOrder();
  notify();
}

void AppModel::closeResult() {
  shopResult.reset();
  notify();
}

}  // namespace kolv
