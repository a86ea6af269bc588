// AppModel: promo codes, the channel discount with its checks after the
// person's return, the switch bonus, and the getters of the offer cards.
#include <QJsonDocument>

#include "app/desktop/opener.h"
#include "app/service/api.h"
#include "app/service/store.h"
#include "app/model/model.h"

namespace kolv {

namespace {

// UTF-8 bytes with Cyrillic text, so each use goes through QString::fromUtf8.
const char kNoLink[] = "Нет связи с кабинетом. Проверьте интернет.";
const char kDown[] = "Кабинет временно недоступен";

// No reply yet reads as an empty status, which matches none of the words compared below; callers
// need no check of their own before the first load.
QString statusOf(const std::optional<QJsonObject>& reply) {
  return reply ? reply->value("status").toString() : QString();
}

// A member's text form for the switch key; absent reads "null".
QString textForm(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  // 17 significant digits tell any two different doubles apart, so two bonuses of different size
  // never share a key. 5 gives "5", 0.1 gives "0.10000000000000001".
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
  if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
  return QStringLiteral("null");
}

// Whether a gate set at `at` still holds: less than 600 s ago.
bool recent(const std::optional<QDateTime>& at, const QDateTime& now) {
  if (!at) return false;
  const qint64 age = at->msecsTo(now);
  // A negative age means the clock was set back after the stamp; it counts as expired, or the gate
  // could hold far longer than ten minutes. An age of 599'999 ms still holds, 600'000 does not.
  return age >= 0 && age < 600'000;
}

}  // namespace

// --- promo codes ----------------------------------------------------------------------

QJsonArray AppModel::promoList(const QJsonObject& reply) {
  QJsonArray out;
  // A missing or non-array "promos" becomes an empty list, and elements that are not objects are
  // skipped.
  for (const QJsonValue& v : reply.value("promos").toArray())
    if (v.isObject()) out.append(v.toObject());
  return out;
}

void AppModel::loadPromos() { unawaited(loadPromosAsync(), "promos: list"); }

QCoro::Task<> AppModel::loadPromosAsync() {
  // Only the error is cleared before the request: the list already held stays on show while it
  // runs, and also after a failure.
  promosError.reset();
  notify();
  // Carried out of the handler because C++ forbids co_await inside a catch block, and expired()
  // has to be awaited.
  std::optional<ApiError> failure;
  const QJsonObject request;
  try {
    const QJsonObject reply = co_await api->call(QStringLiteral("/api/app/promos"), request);
    promos = promoList(reply);
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) {
    if (failure->kind == QLatin1String("auth")) co_await expired();
    else if (failure->kind == QLatin1String("network")) promosError = QString::fromUtf8(kNoLink);
    else promosError = QString::fromUtf8(kDown);
  }
  notify();
}

// The returned number comes back as the first argument of promoApplied, so a caller with several
// codes under way can tell the answers apart.
int AppModel::applyPromo(const QString& code) {
  const int ask = ++promoAsks_;
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would die with the lambda object when this function returns, before the reply
  // is in.
  auto task = [](AppModel* self, QString c, int n) -> QCoro::Task<> {
    const PromoOutcome got = co_await self->applyPromoAsync(std::move(c));
    emit self->promoApplied(n, got.ok, got.message);
  };
  unawaited(task(this, code, ask), "promos: apply");
  return ask;
}

QCoro::Task<AppModel::PromoOutcome> AppModel::applyPromoAsync(QString code) {
  QJsonObject reply;
  std::optional<ApiError> failure;
  const QJsonObject request{{"code", code}};
  try {
    reply = co_await api->call(QStringLiteral("/api/app/promo/apply"), request);
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) {
    if (failure->kind == QLatin1String("auth")) {
      co_await expired();
      notify();
    }
    // An ended session gets the kDown text too: the caller always receives an outcome to show.
    co_return PromoOutcome{
        false, QString::fromUtf8(failure->kind == QLatin1String("network") ? kNoLink : kDown)};
  }
  // Taken before "ok" is looked at, so a refused code replaces the list as well.
  promos = promoList(reply);
  // Only a JSON true counts; 1 or "true" compares unequal.
  const bool ok = reply.value("ok") == QJsonValue(true);
  const QString status = reply.value("status").toString();
  // The account is reloaded before the outcome is returned, so promoApplied comes after that
  // reload has ended.
  if (ok && (status == QLatin1String("granted") || status == QLatin1String("extended")))
    co_await loadMe();
  notify();
  QString message;
  // The service's own wording wins over the two built-in ones, for success and refusal alike.
  if (reply.value("text").isString()) message = reply.value("text").toString();
  else if (ok) message = QStringLiteral("Промокод применён");
  else message = QStringLiteral("Не получилось применить промокод");
  co_return PromoOutcome{ok, message};
}

// --- the channel discount -----------------------------------------------------------

void AppModel::loadChannel(bool force) { unawaited(loadChannelAsync(force), "promos: channel"); }

QCoro::Task<> AppModel::loadChannelAsync(bool force) {
  if (!session || !ownShop()) co_return;
  if (!force && recent(channelAt, clock_.now())) co_return;
  // Stamped before the request, so an unforced call made meanwhile stops at the gate; a failure
  // clears the stamp and lets the next call ask at once.
  channelAt = clock_.now();
  const QString before = statusOf(channel);
  QJsonObject reply;
  const QJsonObject request;
  try {
    reply = co_await api->call(QStringLiteral("/api/app/channel"), request);
  } catch (const ApiError& e) {
    qCWarning(logModel).noquote() << "promos: the channel state failed:" << e.text();
    channelAt.reset();
    co_return;
  }
  channel = reply;
  // Only the step from "offer" to "got" raises the flag. A first load that already says "got" has
  // an empty status before it and raises nothing.
  if (before == QLatin1String("offer") && statusOf(channel) == QLatin1String("got")) channelGot = true;
  notify();
}

int AppModel::joinChannel() {
  const int ask = ++joinAsks_;
  auto task = [](AppModel* self, int n) -> QCoro::Task<> {
    const std::optional<QString> got = co_await self->joinChannelAsync();
    emit self->channelJoined(n, view::of(got));
  };
  unawaited(task(this, ask), "promos: join");
  return ask;
}

// Returns the problem to show, or nullopt when there is none, which includes a reply without a
// link whose status is already "got".
QCoro::Task<std::optional<QString>> AppModel::joinChannelAsync() {
  channelBusy = true;
  notify();
  std::optional<QString> result;
  const QJsonObject request{{"join", true}};
  try {
    const QJsonObject reply = co_await api->call(QStringLiteral("/api/app/channel"), request);
    channel = reply;
    const QString url = reply.value("url").toString();
    if (url.isEmpty()) {
      if (reply.value("status").toString() != QLatin1String("got"))
        result = QStringLiteral("Скидка уже недоступна");
    } else {
      // Set before the opener is awaited, so it already holds while the link opens; taken back
      // below if nothing opened.
      channelOpened = true;
      // The channel's address opens as the service's other contacts do: an
      // https page, or the channel's name in the messenger.
      bool opened = false;
      if (const std::optional<QUrl> address = opener::allowed(url, opener::Source::contact))
        opened = co_await opener::open(*address, clock());
      if (!opened) {
        channelOpened = false;
        result = QStringLiteral("Не удалось открыть Telegram");
      }
    }
  } catch (const ApiError& e) {
    if (e.kind == QLatin1String("network")) result = QString::fromUtf8(kNoLink);
    else if (e.kind == QLatin1String("slow")) result = QStringLiteral("Слишком много попыток. Попробуйте через час.");
    else result = QStringLiteral("Telegram сейчас не отвечает. Попробуйте через минуту.");
  }
  channelBusy = false;
  notify();
  co_return result;
}

void AppModel::channelSeen() {
  channelGot = false;
  notify();
}

// Asks again after each pause until the status leaves "offer". The load is forced, as the
// ten-minute gate would otherwise swallow it; a failed load keeps the old state, so an "offer" is
// simply tried again after the next pause.
QCoro::Task<> AppModel::channelBack() {
  for (const std::chrono::milliseconds pause : channelPauses) {
    co_await clock_.sleep(pause);
    co_await loadChannelAsync(true);
    if (statusOf(channel) != QLatin1String("offer")) break;
  }
  if (statusOf(channel) != QLatin1String("got")) co_return;
  // The lists and prices held predate the discount: the promos are dropped and an open offer is
  // loaded anew.
  promos.reset();
  if (shop) {
    // An empty shopFor stands for the offer without a subscription and is passed as nullopt;
    // loadShopAsync turns that back into the same key, so the offer on screen stays until the new
    // one arrives.
    std::optional<QString> again;
    if (shopFor && !shopFor->isEmpty()) again = shopFor;
    unawaited(loadShopAsync(again), "orders: shop");
  }
  notify();
}

// --- the switch bonus ---------------------------------------------------------------

void AppModel::loadSwitch() { unawaited(loadSwitchAsync(), "promos: switch"); }

QCoro::Task<> AppModel::loadSwitchAsync() {
  if (!switchAsk() || device->hwid.isEmpty()) co_return;
  if (recent(switchAt, clock_.now())) co_return;
  // The same gate as the channel's, but with no way to force it.
  switchAt = clock_.now();
  const QString before = statusOf(switchInfo);
  QJsonObject reply;
  const QJsonObject request{{"hwid", device->hwid}};
  try {
    reply = co_await api->call(QStringLiteral("/api/app/switch"), request);
  } catch (const ApiError& e) {
    qCWarning(logModel).noquote() << "promos: the switch state failed:" << e.text();
    switchAt.reset();
    co_return;
  }
  switchInfo = reply;
  // A bonus granted since the last load makes the promos and the account data stale, so both are
  // renewed.
  if (before == QLatin1String("pending") && statusOf(switchInfo) == QLatin1String("granted")) {
    promos.reset();
    reloadMe();
  }
  notify();
}

// Names the bonus by its content: kind "days" with value 5 gives "days:5", and no info gives
// "null:null".
QString AppModel::switchKey() const {
  const QJsonObject info = switchInfo.value_or(QJsonObject());
  return textForm(info.value("kind")) + QLatin1Char(':') + textForm(info.value("value"));
}

// Stores the key rather than a plain flag, so a later bonus of another kind or value shows its
// card again.
void AppModel::switchSeen() {
  unawaited(store->setText(QStringLiteral("switch_seen"), switchKey()), "promos: switch seen");
  notify();
}

// --- the offer getters ---------------------------------------------------------------

std::optional<QJsonObject> AppModel::offers() const {
  if (!me) return std::nullopt;
  const QJsonValue o = me->value("offers");
  if (!o.isObject()) return std::nullopt;
  return o.toObject();
}

bool AppModel::routersOffer() const {
  const auto o = offers();
  return ownShop() && session && o && o->value("routers") == QJsonValue(true);
}

bool AppModel::switchAsk() const {
  const auto o = offers();
  return ownShop() && session && o && o->value("switch") == QJsonValue(true);
}

bool AppModel::switchCard() const {
  if (!switchAsk()) return false;
  const QString status = statusOf(switchInfo);
  if (status == QLatin1String("pending")) return true;
  // With nothing stored the optional is empty and differs from any key, so a grant not yet seen
  // shows.
  if (status == QLatin1String("granted")) return store->text(QStringLiteral("switch_seen")) != switchKey();
  return false;
}

bool AppModel::channelOffer() const {
  return ownShop() && session && statusOf(channel) == QLatin1String("offer");
}

std::optional<QString> AppModel::starterTitle() const {
  if (!me) return std::nullopt;
  // A missing or non-object "starter" turns into an empty object, whose title is no string, so the
  // result is nullopt.
  const QJsonValue title = me->value("starter").toObject().value("title");
  if (!title.isString()) return std::nullopt;
  return title.toString();
}

}  // namespace kolv
