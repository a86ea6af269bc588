/*
 * Turns the invite reply into the texts and lists of the page and runs its calls: loading, buying
 * a gift code and sharing. The getters keep no results; they work everything out from data_,
 * months_ and method_, so a change to these needs only the changed signal to refresh the page. The
 * reply is read leniently, with fallbacks for absent or mistyped members. The public calls start
 * coroutines that nobody waits for, and these hold a QPointer to the page and check it after each
 * wait, because the page can be closed meanwhile. A purchase goes through the model, then the page
 * is loaded again to find the new code.
 */
#include "app/ui/invite_page.h"
#include "app/service/log.h"
#include "app/service/task.h"

#include <QDateTime>
#include <QJsonArray>
#include <QPointer>

#include <algorithm>
#include <cmath>

#include "app/link/vpn.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/ui/home.h"

namespace kolv {

namespace {

// An explicit null pointer reaches QML as null, whereas an empty QVariant would arrive as
// undefined and fail a strict comparison with null.
QVariant orNull(const std::optional<QString>& text) {
  return text ? QVariant(*text) : QVariant::fromValue(nullptr);
}

void detached(QCoro::Task<> task, const char* what) { unawaited(std::move(task), logUi(), what); }

// The fraction is cut towards zero, so 2.9 gives 2. Anything that is not a JSON number, a number
// in a string included, gives the fallback.
qint64 whole(const QJsonValue& v, qint64 fallback = 0) {
  return v.isDouble() ? qint64(std::trunc(v.toDouble())) : fallback;
}

QString textOf(const QJsonValue& v) { return v.isString() ? v.toString() : QString(); }

// Whole values are printed without a fraction or exponent: 15.0 gives "15" and 12.5 gives "12.5".
// Other types give an empty string.
QString number(const QJsonValue& v) {
  if (!v.isDouble()) return {};
  const double d = v.toDouble();
  return d == std::trunc(d) ? QString::number(qint64(d)) : QString::number(d);
}

// The model's clock comes first, so the choice to leave out the year follows the same time as the
// rest of the app.
QDate today() {
  return AppModel::instance() ? AppModel::instance()->clock().now().date() : QDate::currentDate();
}

QString dayOf(const QJsonValue& seconds) {
  return home::dayOf(QDateTime::fromSecsSinceEpoch(whole(seconds)).date(), today());
}

}  // namespace

InvitePage::InvitePage(QObject* parent) : QObject(parent), model_(AppModel::instance()) {}

QVariant InvitePage::qmlLoadError() const { return orNull(loadError_); }
QVariant InvitePage::qmlGiftError() const { return orNull(giftError_); }

// Before the first reply this is an empty object, which lets the text getters run on their
// fallbacks without each testing data_.
QJsonObject InvitePage::ref() const {
  return data_ ? data_->value("ref").toObject() : QJsonObject();
}

// --- texts --------------------------------------------------------------------------

QString InvitePage::money(double roubles) {
  // Whole sums take the shop's common format; 1234.5 becomes "1234,50 ₽".
  if (roubles == std::trunc(roubles)) return shop_data::rub(qint64(roubles));
  return QString::number(roubles, 'f', 2).replace('.', ',') + QStringLiteral(" ₽");
}

QString InvitePage::monthsWord(qint64 months) { return shop_data::months(months); }

QString InvitePage::termsOf(const QJsonObject& ref) {
  // The tier's share goes before the plain one, and both before the text in "terms". With none of
  // them the sentence still reads, using the bare word for a percentage.
  const QJsonValue tierPct = ref.value("tier").toObject().value("pct");
  const QJsonValue pct = ref.value("pct");
  QString share;
  if (tierPct.isDouble()) share = number(tierPct) + '%';
  else if (pct.isDouble()) share = number(pct) + '%';
  else if (ref.value("terms").isString()) share = ref.value("terms").toString();
  else share = QStringLiteral("процент");
  // The count of days follows the plural rule: +1 день, +2 дня, +5 дней.
  return QStringLiteral("Друг получит +") + shop_data::days(whole(ref.value("invitee_days"))) +
         QStringLiteral(" к первой оплате, а вы — ") + share +
         QStringLiteral(" с каждой его оплаты деньгами: на баланс или в USDT.");
}

QString InvitePage::levelTitleOf(const QJsonObject& ref) {
  if (ref.value("tier").isObject()) {
    const QJsonObject tier = ref.value("tier").toObject();
    return QStringLiteral("Уровень ") + number(tier.value("level")) + QStringLiteral(" · ") +
           number(tier.value("pct")) + '%';
  }
  // Only a JSON true counts; 1 or "true" falls through to the first level's title.
  if (ref.value("custom") == QJsonValue(true)) return QStringLiteral("Особые условия");
  return QStringLiteral("Уровень 1 · ") + number(ref.value("pct")) + '%';
}

QString InvitePage::levelLineOf(const QJsonObject& ref) {
  QString line = QStringLiteral("Пришли по ссылке: ") + QString::number(whole(ref.value("brought")));
  const QJsonObject tier = ref.value("tier").toObject();
  // next_at serves only as the sign that a higher level exists; its value is not shown. A tier of
  // level 2 with left 3 adds that level 3 needs 3 more paying friends.
  if (tier.contains("next_at"))
    line += QStringLiteral(" · до уровня ") + QString::number(whole(tier.value("level")) + 1) +
            QStringLiteral(": ещё ") + number(tier.value("left")) + QStringLiteral(" платящих");
  return line;
}

QString InvitePage::buyLabelOf(qint64 price, qint64 balance) {
  // The same limit as isShort, so the label and the page's question agree. A balance equal to the
  // price buys at once.
  if (price - balance < 1) return QStringLiteral("Подарить за ") + shop_data::rub(price);
  // A top-up is at least 100: price 500 with balance 450 lacks 50 but asks for 100, while a
  // balance of 100 asks for 400.
  return QStringLiteral("Пополнить на ") + shop_data::rub(std::max<qint64>(price - balance, 100)) +
         QStringLiteral(" и подарить");
}

bool InvitePage::partnerOff() const { return ref().value("partner_off") == QJsonValue(true); }
QString InvitePage::terms() const { return termsOf(ref()); }
QString InvitePage::site() const { return textOf(ref().value("site")); }

QString InvitePage::shareText() const {
  return QStringLiteral("KOLV VPN — быстрый VPN без настроек. По моей ссылке +") +
         shop_data::days(whole(ref().value("invitee_days"))) + QStringLiteral(" к первой оплате: ") + site();
}

QString InvitePage::levelTitle() const { return levelTitleOf(ref()); }
QString InvitePage::levelLine() const { return levelLineOf(ref()); }

QString InvitePage::moneyTitle() const {
  // A missing or mistyped sum reads as zero, so the title is complete before the first reply too.
  const QJsonValue v = ref().value("ready");
  return QStringLiteral("Доступно ") + money(v.isDouble() ? v.toDouble() : 0);
}

QString InvitePage::moneyLine() const {
  const QJsonValue v = ref().value("hold");
  // Money on hold takes the line over; the hint about withdrawal appears only when nothing is
  // waiting.
  const double hold = v.isDouble() ? v.toDouble() : 0;
  if (hold > 0) return QStringLiteral("Ждёт проверки ") + money(hold);
  return QStringLiteral("Вывести на баланс или в USDT можно в кабинете партнёра");
}

QString InvitePage::giftLead() const {
  const QJsonValue days = data_ ? data_->value("gift_days") : QJsonValue();
  // 365 days stand in while the reply is not there or has no number for it.
  return QStringLiteral("Одноразовый код на все страны. Оплата с баланса, сейчас на нём ") +
         shop_data::rub(balance()) + QStringLiteral(". Код действует ") +
         shop_data::days(days.isDouble() ? whole(days) : 365) + QStringLiteral(" с покупки.");
}

// --- the gift section ---------------------------------------------------------------

QVariantList InvitePage::options() const {
  QVariantList out;
  if (!data_) return out;
  const qint64 chosen = chosenMonths();
  for (const QJsonValue& o : data_->value("gift_options").toArray()) {
    const QJsonArray pair = o.toArray();
    // An option is an array of months and price. Entries of another shape are skipped, and
    // chosenMonths must skip the same ones, or it could pick a length that is not listed here.
    if (!o.isArray() || pair.size() < 2) continue;
    const qint64 months = whole(pair.at(0));
    out << QVariantMap{{"months", months},
                       {"price", whole(pair.at(1))},
                       {"word", monthsWord(months)},
                       {"chosen", months == chosen}};
  }
  return out;
}

QVariantList InvitePage::methods() const {
  QVariantList out;
  if (!data_) return out;
  for (const QJsonValue& m : data_->value("methods").toArray()) {
    if (!m.isObject()) continue;
    try {
      // The constructor can throw on an entry it does not accept. The catch is inside the loop, so
      // one bad method drops out and the others stay.
      const PayMethod method(m.toObject());
      out << QVariantMap{{"id", method.id}, {"label", method.label}, {"fee", method.fee}};
    } catch (const std::exception&) {
    }
  }
  return out;
}

// method_ is what the person picked and may be absent from a newer reply. The first listed method
// then stands in without overwriting the pick, which counts again if it returns.
qint64 InvitePage::chosenMethod() const {
  const QVariantList list = methods();
  for (const QVariant& m : list)
    if (m.toMap().value("id").toLongLong() == method_) return method_;
  return list.isEmpty() ? method_ : list.first().toMap().value("id").toLongLong();
}

// This walks the raw reply instead of calling options(), which itself calls this method and would
// recurse without end. months_ starts at 0, so unless an option has that length the first usable
// one is chosen until the person picks.
qint64 InvitePage::chosenMonths() const {
  if (!data_) return months_;
  qint64 first = 0;
  bool any = false;
  for (const QJsonValue& o : data_->value("gift_options").toArray()) {
    const QJsonArray pair = o.toArray();
    if (!o.isArray() || pair.size() < 2) continue;
    if (whole(pair.at(0)) == months_) return months_;
    if (!any) first = whole(pair.at(0));
    any = true;
  }
  return any ? first : months_;
}

// Without a usable option the price is 0; gift() refuses to buy in that state.
qint64 InvitePage::price() const {
  const qint64 chosen = chosenMonths();
  for (const QVariant& o : options())
    if (o.toMap().value("months").toLongLong() == chosen) return o.toMap().value("price").toLongLong();
  return 0;
}

qint64 InvitePage::balance() const { return data_ ? whole(data_->value("balance")) : 0; }

QString InvitePage::buyLabel() const { return buyLabelOf(price(), balance()); }

QVariantList InvitePage::gifts() const {
  QVariantList out;
  if (!data_) return out;
  for (const QJsonValue& g : data_->value("gifts").toArray()) {
    if (!g.isObject()) continue;
    const QJsonObject gift = g.toObject();
    // A gift without a number of months counts as one month.
    const qint64 months = gift.value("months").isDouble() ? whole(gift.value("months")) : 1;
    QString line;
    bool open = false;
    // The mere presence of "redeemed" decides, before "expired" is looked at: a code that was used
    // reads as used even if its time has also passed. Only a code that is neither stays open.
    if (gift.contains("redeemed")) line = QStringLiteral("Активирован ") + dayOf(gift.value("redeemed"));
    else if (gift.value("expired") == QJsonValue(true)) line = QStringLiteral("Истёк");
    else {
      line = QStringLiteral("Действует до ") + dayOf(gift.value("expires"));
      open = true;
    }
    out << QVariantMap{{"code", textOf(gift.value("code"))},
                       {"months", months},
                       {"link", textOf(gift.value("link"))},
                       {"title", textOf(gift.value("code")) + QStringLiteral(" · ") + monthsWord(months)},
                       {"line", line},
                       {"open", open}};
  }
  return out;
}

QString InvitePage::giftText(const QVariantMap& gift) const {
  return QStringLiteral("Дарю подписку KOLV VPN на ") + monthsWord(gift.value("months", 1).toLongLong()) +
         QStringLiteral(". Код ") + gift.value("code").toString() + QStringLiteral(", активировать: ") +
         gift.value("link").toString();
}

QString InvitePage::giftHint(const QVariantMap& gift) const {
  return QStringLiteral("На ") + monthsWord(gift.value("months", 1).toLongLong()) +
         QStringLiteral(
             ". Получатель открывает ссылку, входит в кабинет и нажимает «Применить»; в боте код вводится "
             "через «Ввести промокод». Если подписки нет, создастся новая, если есть — продлится.");
}

QString InvitePage::confirmTitle() const {
  return QStringLiteral("Списать ") + shop_data::rub(price()) + QStringLiteral(" с баланса?");
}

QString InvitePage::confirmText() const {
  return QStringLiteral("Подарочный код на ") + monthsWord(chosenMonths()) + '.';
}

// --- calls --------------------------------------------------------------------------

void InvitePage::share(const QString& text) { detached(shareAsync(text), "share"); }

// The text is taken by value because the coroutine outlives the call that started it, and a
// reference to the caller's string could dangle after the first wait.
QCoro::Task<> InvitePage::shareAsync(QString text) {
  QPointer<InvitePage> self(this);
  const bool ok = co_await Vpn::share(std::move(text));
  if (self) emit shared(ok);
}

void InvitePage::load() { detached(loadAsync(), "invite page"); }

QCoro::Task<> InvitePage::loadAsync() {
  QPointer<InvitePage> self(this);
  AppModel* model = model_;
  const QJsonObject body{{"action", "info"}};
  const AppModel::Asked answer = co_await model->addonAsk(QStringLiteral("/api/app/invite"), body);
  // The page may have been destroyed during the wait; from here on members may be touched only if
  // it is still there.
  if (!self) co_return;
  if (answer.reply) {
    // Data and error are independent: a failed reload sets the error but keeps the last good
    // reply, so the page does not lose what it showed.
    data_ = *answer.reply;
    loadError_.reset();
  } else {
    loadError_ = answer.error;
  }
  emit changed();
}

void InvitePage::choose(double months) {
  // QML numbers come as doubles. The value is not checked against the options here; chosenMonths
  // does that on each read.
  months_ = qint64(months);
  emit changed();
}

void InvitePage::chooseMethod(double id) {
  method_ = qint64(id);
  emit changed();
}

void InvitePage::done() {
  // The account is asked for again besides the page's own reply, since a payment changes more than
  // this page shows.
  model_->reloadMe();
  load();
}

void InvitePage::gift() {
  // buying belongs to the model, so a purchase begun elsewhere blocks this one too.
  if (model_->buying || options().isEmpty()) return;
  detached(giftAsync(), "gift");
}

QCoro::Task<> InvitePage::giftAsync() {
  QPointer<InvitePage> self(this);
  AppModel* model = model_;
  // An earlier failure is cleared and announced before the wait, so the old message does not stand
  // beside a running purchase.
  giftError_.reset();
  emit changed();
  // The shared purchase: its nonce survives a call that got no answer, and a
  // short balance goes on to the top-up's payment order and the payment views.
  const QJsonObject body{{"action", "gift_buy"}, {"months", chosenMonths()}};
  const AppModel::AddonBought outcome = co_await model->addonBuy(
      QStringLiteral("/api/app/invite"), body, QStringLiteral("gift"), chosenMethod(), QStringLiteral("gift_pay"));
  if (!self) co_return;
  if (!outcome.result) {
    giftError_ = outcome.error;
    emit changed();
    co_return;
  }
  // Any other result is not an error of this page: it returns without a message and without a
  // reload, and the payment views go on from there.
  if (*outcome.result != QLatin1String("ok")) co_return;
  // The new code shows in its dialog over the page's column, not the outcome view.
  emit bought();
  // A slot connected to bought() runs inside the emit and may close the page, so the guard is
  // tested again although nothing was awaited.
  if (!self) co_return;
  model->closeResult();
  co_await loadAsync();
  if (!self) co_return;
  // The purchase's outcome is not read for the code itself. It is found in the reloaded list,
  // whose first entry is taken as the new one, so the load has to be finished by now.
  const QVariantList shown = gifts();
  if (!shown.isEmpty()) emit giftReady(shown.first().toMap(), true);
}

}  // namespace kolv
