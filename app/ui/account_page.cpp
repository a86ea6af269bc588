/*
 * Carries out the account actions a person takes on screen: loading the account, ending other
 * sessions, deleting passkeys, turning two-factor protection on and off, and linking e-mail or
 * Telegram. Each action is a coroutine that sends a JSON body through AppModel::accountCall, reads
 * the "status" word of the reply, and turns it into a Russian message or a signal. AccountPage
 * sends its changes through ask(), which also takes the fresh account out of the reply, while the
 * set-up and link objects keep their own busy and error state and report success by signal. An
 * object may be destroyed while a call runs, so a QPointer is checked after the wait before
 * members are touched.
 */
#include "app/ui/account_page.h"
#include "app/service/log.h"
#include "app/service/task.h"

#include <QJsonArray>
#include <QPointer>
#include <QDateTime>

#include "app/model/model.h"
#include "app/ui/home.h"

namespace kolv {

namespace {

const char* const kBadCode = "Код не подошёл. Проверьте время на телефоне и введите свежий код.";
const char* const kFailed = "Не получилось. Попробуйте ещё раз.";
const char* const kMerged = "Аккаунты объединены: подписки, баланс и заказы второго аккаунта теперь здесь.";
const char* const kTwofaMerge =
    "У второго аккаунта включена двухфакторная защита. Войдите в него и привяжите это оттуда — "
    "аккаунты объединятся.";

// An empty optional becomes a variant holding nullptr, which QML sees as null; a default QVariant
// would arrive there as undefined.
QVariant orNull(const std::optional<QString>& text) {
  return text ? QVariant(*text) : QVariant::fromValue(nullptr);
}

// Empty for no reply and for a status that is missing or not a string. A caller that has matched a
// non-empty word such as "ok" therefore knows the reply is there and may dereference it.
QString statusOf(const std::optional<QJsonObject>& reply) {
  if (!reply) return {};
  const QJsonValue v = reply->value("status");
  return v.isString() ? v.toString() : QString();
}

// Runs a page's operation that nothing waits for; a failure is only logged,
// and never with a reply body.
void detached(QCoro::Task<> task, const char* what) { unawaited(std::move(task), logUi(), what); }

// A value that is not an array gives an empty list. Elements that are not strings are converted,
// so the number 12345 becomes "12345" and keeps its place.
QStringList textsOf(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& v : list.toArray()) out << (v.isString() ? v.toString() : v.toVariant().toString());
  return out;
}

}  // namespace

// --- the account page ---------------------------------------------------------------

AccountPage::AccountPage(QObject* parent) : QObject(parent), model_(AppModel::instance()) {}
AccountPage::~AccountPage() = default;

QVariant AccountPage::qmlAccount() const {
  if (!account_) return QVariant::fromValue(nullptr);
  // The passkeys are the rows' own: never a script copy of thousands.
  QJsonObject shown = *account_;
  // The copy shares its data with account_ until this removal detaches it, so account_ itself
  // keeps the passkeys.
  shown.remove(QStringLiteral("passkeys"));
  return shown.toVariantMap();
}
QVariant AccountPage::qmlLoadError() const { return orNull(loadError_); }
QVariant AccountPage::qmlMessage() const { return orNull(message_); }

// A reply without an "account" object clears the account and empties the key rows. The rows are
// set from the same reply, so the two never show different accounts. The caller emits changed()
// afterwards.
void AccountPage::take(const QJsonObject& reply) {
  account_ = reply.value("account").isObject() ? std::optional<QJsonObject>(reply.value("account").toObject())
                                               : std::nullopt;
  keys_.setList(account_ ? account_->value("passkeys").toArray() : QJsonArray());
}

// list_ keeps the array as it came, for the comparison with the next one, while keys_ holds only
// its objects: [{...}, 5, {...}] puts two entries in keys_.
void KeyRows::setList(const QJsonArray& list) {
  // Replies often carry an unchanged list. Leaving here spares the views a model reset, which
  // would make them rebuild their rows.
  if (list == list_) return;
  const int before = count();
  beginResetModel();
  list_ = list;
  keys_.clear();
  for (const QJsonValue& v : list)
    if (v.isObject()) keys_.push_back(v.toObject());
  endResetModel();
  if (count() != before) emit countChanged();
}

// The model is flat: a valid parent is itself a row, and rows have no children.
int KeyRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant KeyRows::data(const QModelIndex& index, int role) const {
  if (role != EntryRole || !index.isValid() || index.row() >= count()) return {};
  const QJsonObject& key = keys_[size_t(index.row())];
  const QJsonValue name = key.value("name");
  // The id goes out in the type it came in, since deleteKey() turns it back into a JSON value for
  // the service. A missing or empty name gets a general label.
  return QVariantMap{{"id", key.value("id").toVariant()},
                     {"name", name.isString() && !name.toString().isEmpty() ? name.toString()
                                                                            : QStringLiteral("Ключ доступа")},
                     {"line", AccountPage::keyLine(key)}};
}

QHash<int, QByteArray> KeyRows::roleNames() const { return {{EntryRole, "entry"}}; }

// Each part stands only if its field is a number, so a key that was never used shows just the day
// it was added, with no separator, and one with neither field gives an empty line.
QString AccountPage::keyLine(const QJsonObject& key) {
  const QDate today = AppModel::instance() ? AppModel::instance()->clock().now().date()
                                           : QDate::currentDate();
  QStringList parts;
  const auto day = [&](const char* name) -> std::optional<QString> {
    const QJsonValue v = key.value(QLatin1String(name));
    if (!v.isDouble()) return std::nullopt;
    // The seconds are turned into a local date: 1700000000 is 14 November 2023, 22:13 in UTC, but
    // already 15 November in a UTC+3 zone.
    return home::dayOf(QDateTime::fromSecsSinceEpoch(qint64(v.toDouble())).date(), today);
  };
  if (const auto d = day("created")) parts << QStringLiteral("добавлен ") + *d;
  if (const auto d = day("used")) parts << QStringLiteral("вход ") + *d;
  return parts.join(QStringLiteral(" · "));
}

void AccountPage::load() { detached(loadAsync(), "account page"); }

// A failed load sets only loadError_ and leaves the account loaded earlier in place. It touches
// neither busy_ nor message_, so it can run behind a message already on screen.
QCoro::Task<> AccountPage::loadAsync() {
  QPointer<AccountPage> self(this);
  AppModel* model = model_;
  const QJsonObject body{{"action", "info"}};
  const AppModel::Asked answer = co_await model->accountCall(body);
  if (!self) co_return;
  if (answer.reply) {
    take(*answer.reply);
    loadError_.reset();
  } else {
    loadError_ = answer.error;
  }
  emit changed();
}

// The shared path of the page's actions. messages maps a status to the text shown for it; a status
// not in the map shows nothing, which suits actions whose success is told by a signal. The reply
// is returned so that the caller can read fields of its own from it.
QCoro::Task<std::optional<QJsonObject>> AccountPage::ask(QJsonObject body,
                                                         QHash<QString, QString> messages) {
  QPointer<AccountPage> self(this);
  AppModel* model = model_;
  busy_ = true;
  message_.reset();
  emit changed();
  const AppModel::Asked answer = co_await model->accountCall(body);
  // The reply is still handed back when the page is gone, so a caller that goes on to use the page
  // has to check its own QPointer.
  if (!self) co_return answer.reply;
  const QString status = statusOf(answer.reply);
  busy_ = false;
  if (answer.reply) {
    take(*answer.reply);
    message_ = messages.contains(status) ? std::optional<QString>(messages.value(status)) : std::nullopt;
    // Only "ok" counts as good: "gone" after a key deletion has a text, but is shown as a failure.
    good_ = status == QLatin1String("ok");
  } else {
    message_ = answer.error;
    good_ = false;
  }
  emit changed();
  // Without a reply nothing is known to have changed, so nothing is reloaded. The local model
  // pointer is used because handlers of changed() have just run and may have ended the page.
  if (answer.reply) model->reloadMe();
  co_return answer.reply;
}

void AccountPage::show(const QString& text, bool ok) {
  message_ = text;
  good_ = ok;
  emit changed();
}

// load() leaves message_ and good_ alone, so a text put up by show() just before this call stays
// on screen.
void AccountPage::reloadAll() {
  load();
  model_->reloadMe();
}

void AccountPage::logoutOthers() {
  // The page is a parameter, not a capture: the lambda object ends when this method returns, while
  // the coroutine may still be waiting. Parameters are copied into the coroutine's frame, captures
  // are not. The other lambdas below follow the same rule.
  auto run = [](AccountPage* self) -> QCoro::Task<> {
    const QJsonObject body{{"action", "logout_others"}};
    const QHash<QString, QString> messages{{"ok", QStringLiteral("Готово: на других устройствах вход завершён.")}};
    co_await self->ask(body, messages);
  };
  detached(run(this), "logout_others");
}

void AccountPage::deleteKey(const QVariant& id) {
  auto run = [](AccountPage* self, QJsonValue key) -> QCoro::Task<> {
    const QJsonObject body{{"action", "passkey_delete"}, {"id", key}};
    const QHash<QString, QString> messages{{"ok", QStringLiteral("Ключ удалён.")},
                                           {"gone", QStringLiteral("Этого ключа уже нет.")}};
    co_await self->ask(body, messages);
  };
  detached(run(this, QJsonValue::fromVariant(id)), "passkey_delete");
}

void AccountPage::twofaOn() { detached(twofaOnAsync(), "twofa_start"); }

// "ok" has no text in the map, because setupReady() then carries the secret and the URI onward.
// The other outcomes end here, with whatever message ask() has set.
QCoro::Task<> AccountPage::twofaOnAsync() {
  QPointer<AccountPage> self(this);
  const QJsonObject body{{"action", "twofa_start"}};
  const QHash<QString, QString> messages{{"has", QStringLiteral("Двухфакторная защита уже включена.")}};
  const std::optional<QJsonObject> reply = co_await ask(body, messages);
  if (!self || statusOf(reply) != QLatin1String("ok")) co_return;
  emit self->setupReady(reply->value("secret").toString(), reply->value("uri").toString());
}

void AccountPage::twofaSetUp(const QStringList& codes) {
  // The codes first: a reload that fails must not cost the person them.
  if (!codes.isEmpty()) {
    show(QStringLiteral("Двухфакторная защита включена. Другие устройства вышли из аккаунта."));
    emit codesReady(codes, true);
  }
  reloadAll();
}

void AccountPage::twofaOff(const QString& code) {
  auto run = [](AccountPage* self, QString code) -> QCoro::Task<> {
    const QJsonObject body{{"action", "twofa_disable"}, {"code", code}};
    const QHash<QString, QString> messages{{"ok", QStringLiteral("Двухфакторная защита выключена.")},
                                           {"code", QString::fromUtf8(kBadCode)}};
    co_await self->ask(body, messages);
  };
  detached(run(this, code), "twofa_disable");
}

void AccountPage::twofaCodes(const QString& code) { detached(twofaCodesAsync(code), "twofa_codes"); }

// The code is taken by value, since the caller's string may be gone before the coroutine ends.
QCoro::Task<> AccountPage::twofaCodesAsync(QString code) {
  QPointer<AccountPage> self(this);
  const QJsonObject body{{"action", "twofa_codes"}, {"code", code}};
  const QHash<QString, QString> messages{{"code", QString::fromUtf8(kBadCode)}};
  const std::optional<QJsonObject> reply = co_await ask(body, messages);
  // Success is judged by the presence of the "codes" array, not by the status word.
  if (!self || !reply || !reply->value("codes").isArray()) co_return;
  emit self->codesReady(textsOf(reply->value("codes")), false);
}

// Any word but "merged" is announced as a plain link; EmailLink emits linked() only with "ok" or
// "merged".
void AccountPage::emailLinked(const QString& word) {
  show(word == QLatin1String("merged") ? QString::fromUtf8(kMerged)
                                       : QStringLiteral("Почта привязана: теперь можно входить и по коду из письма."));
  reloadAll();
}

void AccountPage::linkTelegram() { detached(linkTelegramAsync(), "tg_start"); }

QCoro::Task<> AccountPage::linkTelegramAsync() {
  QPointer<AccountPage> self(this);
  const QJsonObject body{{"action", "tg_start"}};
  const QHash<QString, QString> messages{{"has", QStringLiteral("Telegram уже привязан.")}};
  const std::optional<QJsonObject> reply = co_await ask(body, messages);
  if (!self || statusOf(reply) != QLatin1String("ok")) co_return;
  emit self->telegramReady(reply->value("token").toString(), reply->value("code").toString(),
                           reply->value("bot").toString());
}

// Words the service gives for known outcomes have fixed texts. For any other word the given error
// is shown, or the general failure text when there is none.
QString AccountPage::telegramMessage(const QString& word, const std::optional<QString>& error) {
  if (word == QLatin1String("ok")) return QStringLiteral("Telegram привязан: теперь можно входить и через него.");
  if (word == QLatin1String("merged")) return QString::fromUtf8(kMerged);
  if (word == QLatin1String("conflict"))
    return QStringLiteral(
        "Этот Telegram привязан к другому аккаунту, где указана другая почта. Объединить их автоматически "
        "нельзя — напишите в поддержку.");
  if (word == QLatin1String("twofa_merge")) return QString::fromUtf8(kTwofaMerge);
  if (word == QLatin1String("gone"))
    return QStringLiteral("Время вышло или в боте выбран не тот код. Попробуйте ещё раз.");
  return error.value_or(QString::fromUtf8(kFailed));
}

void AccountPage::telegramDone(const QString& word) {
  // The word comes without an error text, so the fallback is read from the model. A merge counts
  // as success just as a plain link does.
  show(telegramMessage(word, model_->addonError),
       word == QLatin1String("ok") || word == QLatin1String("merged"));
  reloadAll();
}

// --- two-factor set-up --------------------------------------------------------------

TwofaSetup::TwofaSetup(QObject* parent) : QObject(parent), model_(AppModel::instance()) {}

QVariant TwofaSetup::qmlError() const { return orNull(error_); }

// Drops every whitespace character, so a key grouped for reading, "ABCD EFGH", becomes "ABCDEFGH".
QString TwofaSetup::bareKey(const QString& key) {
  QString out;
  for (const QChar c : key)
    if (!c.isSpace()) out += c;
  return out;
}

void TwofaSetup::enable(const QString& code) {
  // One code at a time: Enter in the field while one is being checked does nothing.
  if (busy_) return;
  // The task runs at once up to its first wait, so busy_ is already set when this returns and a
  // second Enter is stopped by the check above.
  detached(enableAsync(code.trimmed()), "twofa_enable");
}

QCoro::Task<> TwofaSetup::enableAsync(QString code) {
  QPointer<TwofaSetup> self(this);
  AppModel* model = model_;
  busy_ = true;
  error_.reset();
  emit changed();
  const QJsonObject body{{"action", "twofa_enable"}, {"code", code}};
  const AppModel::Asked answer = co_await model->accountCall(body);
  if (!self) co_return;
  // On success busy_ stays true, so enable() accepts no further code on this object. Nothing is
  // touched after the signal, whose handler may close the set-up.
  if (answer.reply && answer.reply->value("codes").isArray()) {
    emit enabled(textsOf(answer.reply->value("codes")));
    co_return;
  }
  busy_ = false;
  // A wrong code gets its own text. A reply with neither this status nor a list of codes, even an
  // "ok", ends in the error or the general failure text.
  if (statusOf(answer.reply) == QLatin1String("code")) error_ = QString::fromUtf8(kBadCode);
  else error_ = answer.error.value_or(QString::fromUtf8(kFailed));
  emit changed();
}

void TwofaSetup::open(const QString& uri) { detached(openAsync(uri), "twofa_open"); }

QCoro::Task<> TwofaSetup::openAsync(QString uri) {
  QPointer<TwofaSetup> self(this);
  const bool opened = co_await model_->launchAuthenticator(uri);
  // The page may have closed while the desktop was asked.
  if (opened || !self) co_return;
  // This shares error_ with the code check, so the next enable() clears it.
  error_ = QStringLiteral(
      "Приложение-аутентификатор не нашлось. Установите его (Google Authenticator, Яндекс Ключ и другие) "
      "или скопируйте ключ и добавьте вручную.");
  emit changed();
}

// --- the e-mail link ----------------------------------------------------------------

EmailLink::EmailLink(QObject* parent) : QObject(parent), model_(AppModel::instance()) {}

QVariant EmailLink::qmlError() const { return orNull(error_); }

void EmailLink::send(const QString& address) { detached(sendAsync(address.trimmed()), "email_send"); }

QCoro::Task<> EmailLink::sendAsync(QString address) {
  QPointer<EmailLink> self(this);
  AppModel* model = model_;
  busy_ = true;
  error_.reset();
  emit changed();
  const QJsonObject body{{"action", "email_send"}, {"email", address}};
  const AppModel::Asked answer = co_await model->accountCall(body);
  if (!self) co_return;
  busy_ = false;
  const QString status = statusOf(answer.reply);
  // Without a reply the status is empty, so a failed repeat send also takes sent_ back to false.
  sent_ = status == QLatin1String("ok");
  if (sent_) error_.reset();
  else if (status == QLatin1String("has")) error_ = QStringLiteral("К аккаунту уже привязана почта.");
  else if (status == QLatin1String("mail")) error_ = QStringLiteral("Не получилось отправить письмо. Попробуйте позже.");
  else error_ = answer.error;
  emit changed();
}

QString EmailLink::codeProblem(const QString& word, const std::optional<QString>& error) {
  if (word == QLatin1String("code")) return QStringLiteral("Неверный или устаревший код.");
  if (word == QLatin1String("conflict"))
    return QStringLiteral(
        "Эта почта привязана к другому аккаунту, где указан другой Telegram. Объединить их автоматически "
        "нельзя — напишите в поддержку.");
  if (word == QLatin1String("twofa_merge")) return QString::fromUtf8(kTwofaMerge);
  if (word == QLatin1String("has")) return QStringLiteral("К аккаунту уже привязана почта.");
  return error.value_or(QString::fromUtf8(kFailed));
}

// The address is trimmed here just as in send(), so stray spaces cannot make the two requests name
// different addresses.
void EmailLink::confirm(const QString& address, const QString& code) {
  detached(confirmAsync(address.trimmed(), code.trimmed()), "email_code");
}

QCoro::Task<> EmailLink::confirmAsync(QString address, QString code) {
  QPointer<EmailLink> self(this);
  AppModel* model = model_;
  busy_ = true;
  error_.reset();
  emit changed();
  const QJsonObject body{{"action", "email_code"}, {"email", address}, {"code", code}};
  const AppModel::Asked answer = co_await model->accountCall(body);
  if (!self) co_return;
  const QString status = statusOf(answer.reply);
  // Both words mean the address now belongs to this account. busy_ stays true and the method ends
  // right after the signal, since its handler may destroy this object.
  if (status == QLatin1String("ok") || status == QLatin1String("merged")) {
    emit linked(status);
    co_return;
  }
  busy_ = false;
  error_ = codeProblem(status, answer.error);
  emit changed();
}

void EmailLink::other() {
  sent_ = false;
  // The code's problem was the code's: another address starts without it.
  error_.reset();
  emit changed();
}

// --- the Telegram link --------------------------------------------------------------

TelegramLink::TelegramLink(QObject* parent) : QObject(parent), model_(AppModel::instance()) {}
TelegramLink::~TelegramLink() = default;

// Can be called again while an earlier run is polling. The new run number voids an answer still on
// its way, and polling_ is cleared here because that outdated poll returns without clearing it.
void TelegramLink::start(const QString& token) {
  token_ = token;
  polling_ = false;
  ++run_;
  // Until the service gives a word or the person cancels: no limit of time
  // or count of its own.
  tick_ = model_->clock().every(kPeriod, [this] {
    // A tick is skipped while a poll is out, so answers slower than kPeriod do not pile up
    // requests.
    if (!polling_) detached(poll(), "tg_poll");
  });
}

// Ending the timer prevents new polls; raising run_ makes a poll already sent drop its answer.
void TelegramLink::stop() {
  tick_.reset();
  ++run_;
}

QCoro::Task<> TelegramLink::poll() {
  QPointer<TelegramLink> self(this);
  AppModel* model = model_;
  // The run this poll belongs to. If it starts in run 1 and stop() raises run_ to 2, its answer
  // finds 1 != 2 and is dropped without a signal.
  const quint64 run = run_;
  polling_ = true;
  const QJsonObject body{{"action", "tg_poll"}, {"token", token_}};
  const AppModel::Asked answer = co_await model->accountCall(body);
  if (!self || run != run_) co_return;  // stopped (or started anew) while it ran
  polling_ = false;
  const QString status = statusOf(answer.reply);
  // A failed call has an empty status and is treated like "wait": the next tick asks again, so a
  // short loss of the network does not end the linking.
  if (status.isEmpty() || status == QLatin1String("wait")) co_return;
  // Stopped before the signal, so a handler that calls start() again does not have its new run
  // ended here.
  stop();
  emit finished(status);
}

}  // namespace kolv
