// AppModel: the account data, the subscriptions and the current one, the
// reasons the tunnel may not start, the one shared refresh, and outside links.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>
#include <exception>
#include <utility>

#include "app/desktop/opener.h"
#include "app/service/api.h"
#include "app/model/model.h"
#include "app/service/task.h"
#include "app/records/shop_data.h"
#include "app/service/store.h"
#include "app/records/releases.h"
#include "app/records/subscription.h"

namespace kolv {

namespace {

#ifndef KOLV_PRIVACY_URL
// A build may define this address itself; the value here serves only when it did not.
#define KOLV_PRIVACY_URL "https://kolv.example/privacy"
#endif
#ifndef KOLV_BOT_URL
#define KOLV_BOT_URL "https://t.me/kolv_vpn_bot"
#endif

// Anything but an array gives an empty list, and items that are not strings are dropped: ["a", 5,
// "b"] gives "a" and "b".
QStringList textsOf(const QJsonValue& v) {
  QStringList out;
  for (const QJsonValue& item : v.toArray())
    if (item.isString()) out << item.toString();
  return out;
}

// Without account data, or when "account" is not an object, this is an empty object, so the
// getters below fall to their defaults without checks of their own.
QJsonObject accountOf(const std::optional<QJsonObject>& me) {
  return me ? me->value("account").toObject() : QJsonObject();
}

}  // namespace

QString AppModel::builtInPrivacyUrl() { return QStringLiteral(KOLV_PRIVACY_URL); }
QString AppModel::builtInBotUrl() { return QStringLiteral(KOLV_BOT_URL); }

void AppModel::unawaited(QCoro::Task<> task, const char* what) { kolv::unawaited(std::move(task), logModel(), what); }

// --- the refresh --------------------------------------------------------------

void AppModel::refresh() { unawaited(refreshAsync(), "refresh"); }

// Callers that come while a run is going join it instead of starting a second one, and a failure
// of that run is thrown to them too.
QCoro::Task<> AppModel::refreshAsync() {
  std::shared_ptr<Flight> run = refreshRun;
  if (!run) {
    run = Flight::running();
    refreshRun = run;
    // The failed run is remembered by its bare address, so the mark is cleared here: a new flight
    // placed at the same address must not inherit an old failure.
    failedRun_ = nullptr;
    runFailure_ = nullptr;
    // The run goes on by itself; every caller, this one too, waits on the flight.
    auto body = [](AppModel* self, std::shared_ptr<Flight> flight) -> QCoro::Task<> {
      try {
        co_await self->doRefresh();
      } catch (...) {
        // Recorded before the flight finishes, so the failure is already there when the waiting
        // callers go on.
        self->failedRun_ = flight.get();
        self->runFailure_ = std::current_exception();
      }
      // The member is let go before the flight finishes, so a refresh asked for after that starts
      // a new run instead of joining a finished one.
      if (self->refreshRun == flight) self->refreshRun.reset();
      flight->finish();
    };
    // The model and the flight go in as parameters, which the coroutine copies into its own frame;
    // lambda captures would die with this block while the run is still suspended.
    unawaited(body(this, run), "refresh");
  }
  co_await Flight::wait(run);
  if (failedRun_ == run.get() && runFailure_) std::rethrow_exception(runFailure_);
}

QCoro::Task<> AppModel::doRefresh() {
  refreshing = true;
  dataError.reset();
  notify();
  std::exception_ptr failure;
  try {
    // The account comes first, because it can change the current subscription or end the session
    // that the steps below depend on; hence the second look at the session.
    if (session) co_await loadMe();
    if (session || subUrl) {
      co_await syncRuDirect();
      co_await loadData();
    }
    loadSwitch();
  } catch (...) {
    // Kept and thrown again further down, so that a failed run also clears the refreshing flag and
    // tells the screens.
    failure = std::current_exception();
  }
  refreshing = false;
  notify();
  if (failure) std::rethrow_exception(failure);
  if (blocked() || updateRequired()) co_await noQuickStart();
}

void AppModel::reloadMe() { unawaited(reloadMeAsync(), "reloadMe"); }

QCoro::Task<> AppModel::reloadMeAsync() {
  if (!session) co_return;
  co_await loadMe();
  notify();
}

QCoro::Task<> AppModel::loadMe() {
  QJsonObject reply;
  std::optional<ApiError> failure;
  // A sign-out or a deletion while the call runs: its answer belongs to an
  // account that is no longer here, and nothing of it is kept.
  const std::optional<QString> asked = session;
  try {
    const QJsonObject request;
    reply = co_await api->call(QStringLiteral("/api/app/me"), request);
  } catch (const ApiError& e) {
    // Copied out of the handler because C++ allows no co_await inside a catch block, and the
    // sign-out path needs one. Other exceptions pass on to the caller.
    failure = e;
  }
  if (session != asked) co_return;
  if (failure) {
    if (failure->kind == QLatin1String("auth")) {
      co_await expired();
      co_return;
    }
    if (failure->kind == QLatin1String("network")) {
      dataError = QStringLiteral("Нет связи с кабинетом");
      // The signed list may bring other mirrors and an urgent word.
      unawaited(loadList(), "releases");
    } else {
      dataError = QStringLiteral("Кабинет временно недоступен");
    }
    co_return;
  }
  // Taken before readMe replaces the list, to tell afterwards whether the current subscription
  // became another one.
  const std::shared_ptr<const Sub> before = sub();
  const std::optional<QString> beforeUuid = before ? std::optional(before->uuid) : std::nullopt;
  const QString text = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
  readMe(text);
  api->setAddresses(textsOf(reply.value("cabinet")));
  co_await takeLists(reply.value("lists"));
  co_await store->setText(QStringLiteral("me"), text);
  // The addresses are read back from the api object, not from the reply, so the store gets the
  // ones in use.
  co_await store->setText(
      QStringLiteral("cabinet"),
      QString::fromUtf8(
          QJsonDocument(QJsonArray::fromStringList(api->addresses())).toJson(QJsonDocument::Compact)));
  const std::shared_ptr<const Sub> now = sub();
  const std::optional<QString> nowUuid = now ? std::optional(now->uuid) : std::nullopt;
  // Having none counts as a value here, so the data is also dropped when the first subscription
  // appears or the last one goes.
  if (nowUuid != beforeUuid) co_await dropData();
  const std::optional<bool> direct = now ? std::optional<bool>(now->direct) : std::nullopt;
  co_await takeRuDirect(direct);
}

void AppModel::readMe(const std::optional<QString>& text) {
  if (!text) return;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject reply = doc.object();
  me = reply;
  // A subscription that does not read stops here: the new account data
  // stands beside the subscriptions and the release read before.
  QList<std::shared_ptr<const Sub>> list;
  try {
    const QJsonValue items = reply.value("subs");
    // A missing or null "subs" is a valid empty list and clears the old one; a value of another
    // type, or one item that is not an object, leaves the old list in place.
    if (!items.isUndefined() && !items.isNull()) {
      if (!items.isArray()) return;
      for (const QJsonValue& item : items.toArray()) {
        if (!item.isObject()) return;
        list << std::make_shared<const Sub>(Sub::fromJson(item.toObject()));
      }
    }
  } catch (const SubFormatError& e) {
    qCWarning(logModel).noquote() << "account: the subscriptions are not read (" << e.what() << ")";
    return;
  }
  // Replaced only once every item has been read: if the third of three fails, the earlier list
  // stays whole.
  subs = std::move(list);
  release = releases::releaseOf(reply.value("release"));
}

// --- the current subscription and why the tunnel may not start ------------------

std::shared_ptr<const Sub> AppModel::sub() const {
  if (subs.isEmpty()) return nullptr;
  // A chosen uuid that is no longer in the list is not an error: the first subscription stands in
  // for it, and the choice itself is kept.
  if (chosenSub)
    for (const auto& s : subs)
      if (s->uuid == *chosenSub) return s;
  return subs.first();
}

void AppModel::chooseSub(const QString& uuid) { unawaited(chooseSubAsync(uuid), "chooseSub"); }

QCoro::Task<> AppModel::chooseSubAsync(QString uuid) {
  const std::shared_ptr<const Sub> current = sub();
  if (current && current->uuid == uuid) co_return;
  // The tunnel is stopped while the old choice still holds, before its data is dropped.
  if (vpnStatus.state != QLatin1String("off")) co_await Vpn::stop();
  chosenSub = uuid;
  co_await dropData();
  // Stored before the refresh, so the choice survives even if the refresh throws.
  co_await store->setText(QStringLiteral("sub_uuid"), uuid);
  notify();
  co_await refreshAsync();
}

// An empty list means "no subscription" only once account data has been read; before that it is
// merely unknown.
bool AppModel::noSub() const { return session && me && subs.isEmpty(); }

// The first reason found wins, and the account's verdict on the subscription goes before the dates
// and traffic in the subscription data. No value means nothing here forbids a start.
std::optional<QString> AppModel::blocked() const {
  const std::shared_ptr<const Sub> s = sub();
  if (s && !s->ok) {
    // Not ok with days left, say 5, is some other state, so its own status text is shown; with 0
    // days it has simply ended.
    if (s->days > 0) return QStringLiteral("Подписка: ") + s->statusText.toLower();
    return QStringLiteral("Подписка закончилась");
  }
  if (noSub()) return QStringLiteral("У вас пока нет подписки");
  const QDateTime now = clock_.now();
  if (subData && subData->expired(now)) return QStringLiteral("Подписка закончилась");
  // A total that is missing or below 1 sets no limit, and missing usage counts as 0. With a total
  // of 100, usage of 99 passes and 100 blocks.
  if (subData && subData->total && *subData->total >= 1 &&
      subData->used.value_or(0) >= *subData->total)
    return QStringLiteral("Трафик подписки закончился");
  return std::nullopt;
}

// --- account facts ----------------------------------------------------------------

QString AppModel::accountName() const {
  const QJsonValue v = accountOf(me).value("name");
  return v.isString() ? v.toString() : QString();
}

QString AppModel::accountEmail() const {
  const QJsonValue v = accountOf(me).value("email");
  return v.isString() ? v.toString() : QString();
}

// Only a JSON true counts; 1 or "true" gives false.
bool AppModel::hasTelegram() const { return accountOf(me).value("tg") == QJsonValue(true); }

bool AppModel::hasTotp() const { return accountOf(me).value("totp") == QJsonValue(true); }

qint64 AppModel::balance() const {
  const QJsonValue v = accountOf(me).value("balance");
  // JSON numbers are doubles; a fraction is cut toward zero, so 12.9 gives 12.
  return v.isDouble() ? qint64(v.toDouble()) : 0;
}

// The account's figure goes before the one worked out from the subscription data, even when it is
// 0.
std::optional<qint64> AppModel::daysLeft() const {
  if (const std::shared_ptr<const Sub> s = sub()) return s->days;
  if (subData) {
    if (const std::optional<int> d = subData->daysLeft(clock_.now())) return *d;
  }
  return std::nullopt;
}

QString AppModel::privacyUrl() const {
  const QJsonValue v = me ? me->value("privacy") : QJsonValue();
  return v.isString() ? v.toString() : builtInPrivacyUrl();
}

QString AppModel::botUrl() const {
  const QJsonValue v = me ? me->value("bot") : QJsonValue();
  return v.isString() ? v.toString() : builtInBotUrl();
}

QVariantList AppModel::qml_subs() const {
  // The lists compare by pointer. That is enough because the records are const and each successful
  // readMe makes new ones, while the kept copy holds the old ones alive so their addresses cannot
  // be reused.
  if (subsViewOf_ != subs || subsView_.size() != subs.size()) {
    subsView_.clear();
    subsView_.reserve(subs.size());
    for (const auto& s : subs) subsView_ << s->toVariant();
    subsViewOf_ = subs;
  }
  return subsView_;
}

QVariant AppModel::qml_sub() const {
  const std::shared_ptr<const Sub> s = sub();
  return s ? QVariant(s->toVariant()) : QVariant::fromValue(nullptr);
}

// --- outside links ----------------------------------------------------------------

namespace {

// The built-in addresses are the program's own; every other comes from the
// service (its account data, replies and messages), and of those the
// support and bot addresses and the starter offer's channel may open in
// the messenger or the mail program.
opener::Source sourceOf(const AppModel& model, const QString& url) {
  const bool builtIn = url == AppModel::builtInPrivacyUrl() || url == AppModel::builtInBotUrl() ||
                       url == AppModel::builtInSupportUrl();
  // Tested before the contact addresses, because botUrl() falls back to the built-in one and would
  // then match both.
  if (builtIn) return opener::Source::own;
  if (url == model.supportUrl() || url == model.botUrl()) return opener::Source::contact;
  if (model.shop && model.shop->starter && model.shop->starter->channel == url) return opener::Source::contact;
  return opener::Source::service;
}

QCoro::Task<> openForScreen(AppModel* model, QUrl address) {
  const bool opened = co_await opener::open(std::move(address), model->clock());
  if (!opened) emit model->linkFailed(QStringLiteral("Не удалось открыть браузер"));
}

}  // namespace

// False covers both an address that is not allowed and a failed opening; telling the user is left
// to the caller.
QCoro::Task<bool> AppModel::launchAsync(QString url) {
  const std::optional<QUrl> address = opener::allowed(url, sourceOf(*this, url));
  if (!address) co_return false;
  co_return co_await opener::open(*address, clock());
}

void AppModel::launch(const QString& url) {
  const std::optional<QUrl> address = opener::allowed(url, sourceOf(*this, url));
  // An address that is not allowed is dropped silently here; linkFailed is emitted only when the
  // opening itself fails.
  if (!address) return;
  unawaited(openForScreen(this, *address), "launch");
}

}  // namespace kolv
