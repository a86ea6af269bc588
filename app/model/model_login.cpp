// AppModel: the sign-in dialogue (bot code, e-mail code, browser, second
// factor, subscription link), its end, sign-out and the account's deletion.
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <utility>

#include "app/service/api.h"
#include "app/model/model.h"
#include "app/service/store.h"
#include "app/records/subscription.h"

namespace kolv {

namespace {

using std::chrono::seconds;

// Also shown when a reply arrives without a member the step needs, so a broken answer reads as a
// passing fault of the service.
constexpr auto kBusyMessage = "Сервер временно недоступен. Попробуйте позже.";
// The keychain refused the session (its password prompt cancelled, say).
constexpr auto kNotKept = "Хранилище паролей не сохранило вход: после перезапуска приложения войдите снова.";

// The device encodes itself to text, and parsing that text back gives the QJsonObject the requests
// are built from. Text that is no JSON object would give an empty object here, not an error.
QJsonObject deviceJson(const Device& d) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json::encode(d.toJson()))).object();
}

// A member the step needs as a non-empty text, or none.
std::optional<QString> needed(const QJsonObject& reply, const char* key) {
  // A missing member reads as an undefined value, which is no string. So missing, null, a number
  // and "" all end as none, and callers have one case to test.
  const QJsonValue v = reply.value(QLatin1String(key));
  if (!v.isString() || v.toString().isEmpty()) return std::nullopt;
  return v.toString();
}

// A missing or non-text state reads as the empty text and lands where unknown states do: a refusal
// in the code, second factor and browser steps, one more wait in pollOnce.
QString stateOf(const QJsonObject& reply) { return reply.value("state").toString(); }

// Tells the service the session ends; it ends here whatever the service says.
QCoro::Task<> sayLogout(Api& api) {
  // Callers await this before forget(), which takes the session away from the Api. An ApiError is
  // swallowed so that they still get to forget().
  try {
    const QJsonObject request;
    co_await api.call(QStringLiteral("/api/app/logout"), request);
  } catch (const ApiError&) {
  }
}

}  // namespace

// --- helpers --------------------------------------------------------------------

QString AppModel::token(int count) {
  // The count is in random bytes, not in characters: 32 bytes become 43 characters of base64url
  // once the padding is left off.
  QByteArray bytes(count, '\0');
  // Whole 32-bit words are filled first. For 10 bytes that is two words, bytes 0 to 7.
  QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                       reinterpret_cast<quint32*>(bytes.data()) + count / 4);
  // The bytes left over when the count is no multiple of 4: bytes 8 and 9 of 10, none of 32.
  for (int i = count / 4 * 4; i < count; ++i)
    bytes[i] = char(QRandomGenerator::system()->generate() & 0xff);
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool AppModel::emailOk(const QString& address) {
  static const QRegularExpression re(
      QStringLiteral(R"(\A[^@\s"<>]{1,64}@[A-Za-z0-9.\-]{1,190}\.[A-Za-z]{2,24}\z)"),
      QRegularExpression::UseUnicodePropertiesOption);
  return re.match(address).hasMatch();
}

bool AppModel::grantOk(const QString& grant) {
  // A link without a grant gives the empty text, which fails the minimum of 16, so onLink needs no
  // separate test for it.
  static const QRegularExpression re(QStringLiteral(R"(\A[A-Za-z0-9_\-]{16,128}\z)"));
  return re.match(grant).hasMatch();
}

// The kind of failure is looked at before the service's own error word, so a lost connection or a
// rate limit gets its text whatever the word says. A word not listed here gets the general busy
// text.
QString AppModel::loginProblem(const ApiError& e) {
  if (e.kind == QLatin1String("network"))
    return QStringLiteral("Нет связи с сервером. Проверьте интернет или войдите по ссылке подписки.");
  if (e.kind == QLatin1String("slow")) return QStringLiteral("Слишком много попыток. Подождите немного.");
  const QString word = e.error();
  if (word == QLatin1String("email")) return QStringLiteral("Проверьте адрес почты: в нём есть ошибка.");
  if (word == QLatin1String("mail"))
    return QStringLiteral(
        "Письмо отправить не получилось. Попробуйте позже или войдите другим способом.");
  if (word == QLatin1String("google"))
    return QStringLiteral("Вход через Google сейчас недоступен. Войдите по почте.");
  if (word == QLatin1String("passkey"))
    return QStringLiteral("Вход по отпечатку сейчас недоступен. Войдите по почте.");
  return QString::fromUtf8(kBusyMessage);
}

// Same order as loginProblem: kind first, then word. The kind "auth" does not come here from
// deleteAccountAsync, which ends the session for it instead.
QString AppModel::deleteProblem(const ApiError& e) {
  if (e.kind == QLatin1String("network"))
    return QStringLiteral("Нет связи с сервером. Аккаунт не удалён, попробуйте ещё раз.");
  if (e.kind == QLatin1String("slow")) return QStringLiteral("Слишком много попыток. Подождите немного.");
  const QString word = e.error();
  if (word == QLatin1String("confirm"))
    return QStringLiteral("Чтобы подтвердить, введите слово УДАЛИТЬ или DELETE.");
  if (word == QLatin1String("code"))
    return QStringLiteral("Код из приложения-аутентификатора не подошёл.");
  if (word == QLatin1String("partner"))
    return QStringLiteral(
        "На аккаунте есть невыплаченное партнёрское вознаграждение. Напишите в поддержку: "
        "выплатим и удалим аккаунт.");
  if (word == QLatin1String("tickets"))
    return QStringLiteral(
        "По аккаунту открыто обращение об оплате. Дождитесь ответа поддержки или напишите ей, "
        "что вопрос снят.");
  if (word == QLatin1String("services"))
    return QStringLiteral(
        "К аккаунту подключён роутер, «Zizuz evirar+» или номер для Apple ID. Напишите в "
        "поддержку: отключим их и удалим аккаунт.");
  if (word == QLatin1String("google"))
    return QStringLiteral(
        "Не получилось отменить продление в Google Play, поэтому аккаунт не удалён. Попробуйте "
        "через несколько минут или отмените подписку в Google Play сами.");
  return QStringLiteral(
      "Сейчас удалить не получилось. Аккаунт не удалён, попробуйте через несколько минут.");
}

// One flag serves all the ways to sign in. It is tested and set with no await between, so of two
// steps started on the same thread only one gets true. Whoever gets true must later reach endBusy
// or resetLogin, or the dialogue stays locked.
bool AppModel::beginBusy() {
  if (loginBusy) return false;
  loginBusy = true;
  loginError.reset();
  notify();
  return true;
}

// Leaves loginError alone: a step sets its error first, and this one notify shows the error and
// the freed form together.
void AppModel::endBusy() {
  loginBusy = false;
  notify();
}

void AppModel::stopLoginTimer() {
  // The timer may be the one whose tick got here: it goes once this returns.
  if (loginTimer) {
    // The member is empty from here on, so a new timer can be set at once while the old one waits
    // for its queued deletion.
    Timer* ending = loginTimer.release();
    QMetaObject::invokeMethod(this, [ending] { delete ending; }, Qt::QueuedConnection);
  }
  // A tick compares the run it was made with to this number, so one that still fires after the
  // stop does nothing.
  ++loginRun_;
}

// Puts the whole dialogue back to its start; the message, if any, becomes the error shown there.
// Clearing loginToken makes pollOnce drop an answer still on its way, and clearing loginBot keeps
// openLoginBotAsync from reporting a failure for a dialogue that is over. Anything to be kept must
// be copied out before the call.
void AppModel::resetLogin(std::optional<QString> message) {
  stopLoginTimer();
  loginEmail.reset();
  pending2fa.reset();
  loginCode.reset();
  loginBot.reset();
  loginToken.reset();
  mailSentAt.reset();
  googleWaiting = false;
  loginError = std::move(message);
  loginBusy = false;
  notify();
}

void AppModel::cancelLogin() { resetLogin(std::nullopt); }

void AppModel::clearLoginError() {
  if (!loginError) return;
  loginError.reset();
  notify();
}

// --- the bot way ------------------------------------------------------------------

void AppModel::startLogin() { unawaited(startLoginAsync(), "login"); }

// Gets a token, a code and a bot link from the service, then polls every two seconds until
// pollOnce sees an end or the time runs out. The busy state covers only the first request, not the
// polling, so another way can be chosen while the bot is waited for.
QCoro::Task<> AppModel::startLoginAsync() {
  if (!beginBusy()) co_return;
  std::optional<ApiError> failure;
  try {
    const QJsonObject request{{"device", deviceJson(*device)}};
    const QJsonObject reply = co_await api->call(QStringLiteral("/api/app/login/start"),
                                                 request);
    const std::optional<QString> t = needed(reply, "token");
    const std::optional<QString> c = needed(reply, "code");
    const std::optional<QString> b = needed(reply, "bot");
    // All three are checked before any is stored, so the members never mix an old code with a new
    // token.
    if (!t || !c || !b) {
      loginError = QString::fromUtf8(kBusyMessage);
    } else {
      loginToken = t;
      loginCode = c;
      loginBot = b;
      const QJsonValue ttlValue = reply.value("ttl");
      // In seconds, 300 when the reply gives no number. A ttl of 120 sets the deadline 120 000 ms
      // from now.
      const qint64 ttl = ttlValue.isDouble() ? qint64(ttlValue.toDouble()) : 300;
      loginTimer.reset();
      const qint64 deadline = clock_.nowMs() + ttl * 1000;
      // The tick carries its own copy of the run number; every later start or stop raises
      // loginRun_ and so silences it.
      const quint64 run = ++loginRun_;
      loginTimer = clock_.every(seconds(2), [this, deadline, run] {
        if (run != loginRun_) return;
        // Looked at on ticks only, so the time-out shows up to about two seconds after the
        // deadline.
        if (clock_.nowMs() > deadline) {
          resetLogin(QStringLiteral("Время вышло. Начните вход заново."));
          return;
        }
        // Not waited for: a reply slower than two seconds overlaps the next tick, and the polling
        // flag turns that tick's ask away.
        unawaited(pollOnce(), "login poll");
      });
    }
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) loginError = loginProblem(*failure);
  endBusy();
}

QCoro::Task<> AppModel::pollOnce() {
  // At most one poll is on its way at a time; without a token there is nothing to ask about.
  if (!loginToken || polling) co_return;
  // A copy, since the member may be cleared or replaced while the call is waited for.
  const QString noted = *loginToken;
  polling = true;
  QJsonObject reply;
  bool answered = false;
  try {
    const QJsonObject request{{"token", noted}};
    reply = co_await api->call(QStringLiteral("/api/app/login/poll"), request);
    answered = true;
  } catch (const ApiError&) {
    // The next tick asks again.
  }
  // Cleared before the answer is handled, so that neither an early return nor the long wait in
  // signedIn leaves it set.
  polling = false;
  // An answer for a token no longer current belongs to a dialogue that was cancelled or started
  // again, and is dropped. A failed call leaves the timer running.
  if (!answered || loginToken != noted) co_return;
  const QString state = stateOf(reply);
  // Only "ready", "2fa" and "gone" end the polling. Any other state changes nothing, and the next
  // tick asks again.
  if (state == QLatin1String("ready")) {
    if (const std::optional<QString> s = needed(reply, "session"))
      co_await signedIn(*s);
    else
      resetLogin(QString::fromUtf8(kBusyMessage));
  } else if (state == QLatin1String("2fa")) {
    if (const std::optional<QString> p = needed(reply, "pending")) {
      // The polling stops, but the dialogue goes on to the second factor. resetLogin would be
      // wrong here, as it clears the dialogue's other members too.
      ++loginRun_;
      loginTimer.reset();
      pending2fa = p;
      notify();
    } else {
      resetLogin(QString::fromUtf8(kBusyMessage));
    }
  } else if (state == QLatin1String("gone")) {
    resetLogin(QStringLiteral(
        "Вход не подтверждён. Начните заново и выберите в боте код, который показывает приложение."));
  }
}

void AppModel::telegram() { unawaited(telegramAsync(), "login"); }

// startLoginAsync returns no outcome; the held loginCode is what tells that there is a bot
// dialogue to open.
QCoro::Task<> AppModel::telegramAsync() {
  co_await startLoginAsync();
  if (loginCode) co_await openLoginBotAsync();
}

void AppModel::openLoginBot() { unawaited(openLoginBotAsync(), "login"); }

QCoro::Task<> AppModel::openLoginBotAsync() {
  if (!loginBot) co_return;
  // Kept to compare after the launch: loginBot may be cleared or replaced during the wait.
  const QString bot = *loginBot;
  const bool opened = co_await launchAsync(bot);
  // A sign-in that ended or started again meanwhile is not told.
  if (opened || loginBot != bot) co_return;
  loginError =
      QStringLiteral("Не удалось открыть Telegram. Установите его или войдите по ссылке подписки.");
  notify();
}

// --- the e-mail way -------------------------------------------------------------------

void AppModel::sendEmailCode(const QString& address) {
  // The lambda takes everything as parameters and captures nothing. Parameters are copied into the
  // coroutine's frame, while captures would live in the lambda object, which is gone once
  // sendEmailCode returns and the coroutine is still waiting. It also drops the bool result for
  // unawaited.
  auto task = [](AppModel* self, QString a) -> QCoro::Task<> {
    co_await self->sendEmailCodeAsync(std::move(a));
  };
  unawaited(task(this, address), "login");
}

// True only when the service took the request. The address is trimmed and lowercased before it is
// checked, sent and remembered.
QCoro::Task<bool> AppModel::sendEmailCodeAsync(QString address) {
  const QString email = address.trimmed().toLower();
  // Comes before the address check, so that a bad address does not write its error over a step
  // that is running.
  if (loginBusy) co_return false;
  if (!emailOk(email)) {
    loginError = QStringLiteral("Проверьте адрес почты: в нём есть ошибка.");
    notify();
    co_return false;
  }
  // Cannot be refused here: loginBusy was false above and nothing has been awaited since.
  beginBusy();
  bool sent = false;
  std::optional<ApiError> failure;
  try {
    const QJsonObject request{{"email", email}};
    co_await api->call(QStringLiteral("/api/app/login/email"), request);
    // Set only after the call succeeded. The code is later sent with this address, so it must be
    // one a letter was asked for; after a failure an earlier address stays.
    loginEmail = email;
    // Starts the 60 seconds that mailAgainIn counts down.
    mailSentAt = clock_.now();
    sent = true;
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) loginError = loginProblem(*failure);
  endBusy();
  co_return sent;
}

// Seconds until another letter may be asked for, 0 when it may be now or when none was sent.
int AppModel::mailAgainIn() const {
  if (!mailSentAt) return 0;
  // Counted in microseconds. After 10.2 s, 49 800 000 remain, shown as 50; after 59.5 s, 500 000
  // remain, shown as 1.
  const qint64 restUs = 60'000'000 - (clock_.nowMs() - mailSentAt->toMSecsSinceEpoch()) * 1000;
  if (restUs <= 0) return 0;
  // Whole seconds rounded up: 60 right after the letter, 1 in the last second.
  return int((restUs + 999'999) / 1'000'000);
}

void AppModel::submitEmailCode(const QString& code) {
  unawaited(submitEmailCodeAsync(code), "login");
}

QCoro::Task<> AppModel::submitEmailCodeAsync(QString code) {
  // The address is tested first: with none, the busy flag must not be taken, as nothing would give
  // it back.
  if (!loginEmail || !beginBusy()) co_return;
  std::optional<ApiError> failure;
  // Carried out of the try block so that signedIn runs after it, and an error in there is not
  // taken for a failure of this request.
  std::optional<QString> session_;
  try {
    const QJsonObject request{{"email", *loginEmail}, {"code", code.trimmed()}, {"device", deviceJson(*device)}};
    const QJsonObject reply = co_await api->call(
        QStringLiteral("/api/app/login/code"),
        request);
    const QString state = stateOf(reply);
    if (state == QLatin1String("ready")) {
      session_ = needed(reply, "session");
      if (!session_) loginError = QString::fromUtf8(kBusyMessage);
    } else if (state == QLatin1String("2fa")) {
      // loginEmail stays, and submitSecondFactorAsync goes on from pending2fa.
      pending2fa = needed(reply, "pending");
      if (!pending2fa) loginError = QString::fromUtf8(kBusyMessage);
    } else {
      loginError =
          QStringLiteral("Код не подошёл или устарел. Проверьте письмо или запросите новый.");
    }
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) loginError = loginProblem(*failure);
  if (session_) co_await signedIn(*session_);
  // After a sign-in resetLogin has freed the form already; this serves the paths that end with an
  // error or a second factor.
  endBusy();
}

// --- the second factor ------------------------------------------------------------------

void AppModel::submitSecondFactor(const QString& code) {
  unawaited(submitSecondFactorAsync(code), "login");
}

// Needs the pending2fa that the bot, e-mail or browser way left. A wrong code keeps it for another
// try; a state other than "ready" or "code" ends the dialogue.
QCoro::Task<> AppModel::submitSecondFactorAsync(QString code) {
  if (!pending2fa || !beginBusy()) co_return;
  std::optional<ApiError> failure;
  std::optional<QString> session_;
  bool over = false;
  try {
    const QJsonObject request{{"pending", *pending2fa}, {"code", code.trimmed()}, {"device", deviceJson(*device)}};
    const QJsonObject reply = co_await api->call(
        QStringLiteral("/api/app/login/2fa"),
        request);
    const QString state = stateOf(reply);
    if (state == QLatin1String("ready")) {
      session_ = needed(reply, "session");
      if (!session_) loginError = QString::fromUtf8(kBusyMessage);
    } else if (state == QLatin1String("code")) {
      loginError = QStringLiteral("Код не подошёл. Проверьте и введите ещё раз.");
    } else {
      // Only noted here; the reset follows after the try block.
      over = true;
    }
  } catch (const ApiError& e) {
    failure = e;
  }
  // Does not use loginProblem: every failure but "slow" reads as a lost connection, and pending2fa
  // stays, so the same step can be repeated.
  if (failure)
    loginError = failure->kind == QLatin1String("slow")
                     ? QStringLiteral("Слишком много попыток. Подождите немного.")
                     : QStringLiteral("Нет связи с сервером. Попробуйте ещё раз.");
  // Drops pending2fa as well, so the person is back at the choice of ways.
  if (over) resetLogin(QStringLiteral("Слишком много попыток. Начните вход заново."));
  if (session_) co_await signedIn(*session_);
  endBusy();
}

// --- the browser way ---------------------------------------------------------------------

void AppModel::startGoogle() { unawaited(startGoogleAsync(), "login"); }

// Makes a secret verifier, sends the service only its hash and opens the page the service names.
// The second half is finishGoogle, started by the link the browser hands back, perhaps in a later
// run of the application.
QCoro::Task<> AppModel::startGoogleAsync() {
  if (!beginBusy()) co_return;
  std::optional<ApiError> failure;
  try {
    const QString verifier = token(32);
    // Stored before the browser opens: the link may come back after a restart, when no member of
    // this object would remember the verifier.
    co_await store->setSecret(QStringLiteral("google_verifier"), verifier);
    // The request carries the SHA-256 of the verifier as 43 characters of base64url. The verifier
    // itself follows with the grant in finishGoogle, where the two can be matched.
    const QByteArray digest =
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    const QString challenge = QString::fromLatin1(
        digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QJsonObject request{{"challenge", challenge}};
    const QJsonObject reply = co_await api->call(QStringLiteral("/api/app/login/google/start"),
                                                 request);
    const QString url = reply.value("url").toString();
    bool opened = false;
    // A reply without a text "url" gives the empty text. Only an address that Api::safe accepts is
    // launched; any other counts as not opened.
    if (Api::safe(url)) opened = co_await launchAsync(url);
    if (opened)
      googleWaiting = true;
    else
      loginError = QStringLiteral("Не удалось открыть браузер. Войдите по почте.");
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) loginError = loginProblem(*failure);
  endBusy();
}

QCoro::Task<> AppModel::finishGoogle(QString grant) {
  // One link at a time: the verifier is read and deleted by the first, so a
  // second link while it runs would find none anyway.
  if (googleFinishing_) co_return;
  googleFinishing_ = true;
  // Clears the flag on every way out, early returns and exceptions included; left set, it would
  // turn away all later links.
  const struct Finished {
    bool& flag;
    ~Finished() { flag = false; }
  } finished{googleFinishing_};
  const std::optional<QString> verifier = co_await store->secret(QStringLiteral("google_verifier"));
  // Without a stored verifier, or signed in, the link is stale: nothing of
  // a sign-in step that may be running changes.
  if (!verifier || session) co_return;
  // Deleted before the request, so one verifier serves one attempt. After a failed call the person
  // has to start the browser way again.
  co_await store->setSecret(QStringLiteral("google_verifier"), std::nullopt);
  // The link may come at any time, also while another step runs.
  loginBusy = true;
  loginError.reset();
  notify();
  std::optional<ApiError> failure;
  std::optional<QString> session_;
  try {
    const QJsonObject request{{"grant", grant}, {"verifier", *verifier}, {"device", deviceJson(*device)}};
    const QJsonObject reply = co_await api->call(
        QStringLiteral("/api/app/login/google/finish"),
        request);
    const QString state = stateOf(reply);
    if (state == QLatin1String("ready")) {
      session_ = needed(reply, "session");
      if (!session_) resetLogin(QString::fromUtf8(kBusyMessage));
    } else if (state == QLatin1String("2fa")) {
      // The browser's part is over; the dialogue goes on with the second factor.
      googleWaiting = false;
      pending2fa = needed(reply, "pending");
      if (!pending2fa) resetLogin(QString::fromUtf8(kBusyMessage));
    } else {
      resetLogin(QStringLiteral("Вход через Google не завершён. Попробуйте ещё раз."));
    }
  } catch (const ApiError& e) {
    failure = e;
  }
  if (failure) {
    googleWaiting = false;
    loginError = loginProblem(*failure);
  }
  if (session_) co_await signedIn(*session_);
  endBusy();
}

// --- the subscription link -----------------------------------------------------------------

int AppModel::useLinkFor(const QString& text) {
  // The number ties the later linkUsed signal to this ask, as several may be on their way at once.
  const int ask = ++linkAsks_;
  auto task = [](AppModel* self, int id, QString t) -> QCoro::Task<> {
    const std::optional<QString> message = co_await self->useLink(std::move(t));
    // Never before useLinkFor has returned the ask, even when no await came.
    const QVariant answer = view::of(message);
    QMetaObject::invokeMethod(
        self, [self, id, answer] { emit self->linkUsed(id, answer); }, Qt::QueuedConnection);
  };
  unawaited(task(this, ask, text), "link sign-in");
  return ask;
}

// None means the link is now in use; a text is the reason it is not. The link is fetched before
// anything is changed, so a bad link or a lost connection leaves the present session and data as
// they were.
QCoro::Task<std::optional<QString>> AppModel::useLink(QString text) {
  const QString link = text.trimmed();
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
      url.path().split('/', Qt::SkipEmptyParts).isEmpty())
    co_return QStringLiteral("Это не похоже на ссылку подписки. Она начинается с https://");
  std::optional<SubData> got;
  std::optional<QString> problem;
  try {
    const std::function<QDateTime()> now = [this] { return clock_.now(); };
    const QStringList links{link};
    got = co_await subscription::fetchSubscription(links, *device, subFetchLimit, now);
  } catch (const SubError& e) {
    problem = e.kind == QLatin1String("network")
                  ? QStringLiteral("Не удалось открыть ссылку: нет связи с сервером")
                  : QStringLiteral("По этой ссылке нет подписки KOLV");
  }
  if (problem) co_return problem;
  // One sign-in at a time: the link takes the place of an account session.
  if (session) {
    // Must come before forget(), which clears the session the logout is said with.
    co_await sayLogout(*api);
    co_await forget();
  }
  resetLogin(std::nullopt);
  // Compared before subUrl is replaced. Using the same link again skips the reset; after forget()
  // subUrl is empty and the reset runs once more.
  if (subUrl != link) co_await resetRuDirect();
  subUrl = link;
  // The screen and the cache share this one unchanging object; got is moved from and must not be
  // read below.
  auto data = std::make_shared<const SubData>(std::move(*got));
  subData = data;
  note.reset();
  co_await store->setSecret(QStringLiteral("sub_url"), link);
  co_await cacheData(data, QStringLiteral("link"));
  notify();
  co_return std::nullopt;
}

// --- the end of a sign-in ---------------------------------------------------------------------

QCoro::Task<> AppModel::signedIn(QString token_) {
  // The keychain may ask for its own password first, for as long as the
  // person takes: the step stays busy and its form stays, and no poll of the
  // bot way signs in a second time meanwhile.
  stopLoginTimer();
  // pollOnce compares its token with this one, so a poll still on its way is ignored when it
  // returns.
  loginToken.reset();
  loginBusy = true;
  notify();
  // A refusal does not stop the sign-in: the session holds for this run, and the note says it will
  // not outlast it.
  const bool kept = co_await store->setSecret(QStringLiteral("session"), token_);
  resetLogin(std::nullopt);
  // Set only after the keychain has answered. No await lies between the reset above and these
  // members, so no other step sees the form cleared without a session.
  session = token_;
  api->setSession(token_);
  subUrl.reset();
  note.reset();
  if (!kept) note = QString::fromUtf8(kNotKept);
  co_await dropData();
  // An account session takes the place of a subscription link, in the store as in memory; a
  // verifier left from the browser way would be stale.
  co_await store->setSecret(QStringLiteral("sub_url"), std::nullopt);
  co_await store->setSecret(QStringLiteral("google_verifier"), std::nullopt);
  notify();
  event(QStringLiteral("launch"));
  std::exception_ptr failure;
  try {
    // The sign-in already stands at this point, so a failed refresh is only logged and the session
    // stays.
    co_await refreshAsync();
  } catch (const std::exception& e) {
    qCWarning(logModel).noquote() << "account: the refresh after sign-in failed:" << e.what();
  }
}

void AppModel::signOut() { unawaited(signOutAsync(), "sign-out"); }

// The order matters: the tunnel stops first, the logout is sent while the Api still has the
// session, and then forget() clears it.
QCoro::Task<> AppModel::signOutAsync() {
  if (vpnStatus.state != QLatin1String("off")) co_await Vpn::stop();
  if (session) co_await sayLogout(*api);
  co_await forget();
  note.reset();
  notify();
}

// The note is set after forget(), and notify is left to the caller.
QCoro::Task<> AppModel::expired() {
  co_await forget();
  note = QStringLiteral("Сеанс завершён. Войдите снова.");
}

// The common end of sign-out, expiry, deletion and a change to a link. It stops the tunnel,
// empties the account's members, then the store. It neither touches the note nor notifies at its
// end: callers set their own message and then notify.
QCoro::Task<> AppModel::forget() {
  if (vpnStatus.state != QLatin1String("off")) co_await Vpn::stop();
  co_await noQuickStart();
  subUrl.reset();
  session.reset();
  // Before the store is awaited, so calls made meanwhile no longer carry the old session.
  api->setSession(std::nullopt);
  me.reset();
  subs.clear();
  subData.reset();
  chosenSub.reset();
  co_await resetRuDirect();
  closeShop();
  order.reset();
  buyKey.reset();  // another account's purchase never takes this one's nonce
  playPurchase.reset();
  switchInfo.reset();
  channel.reset();
  promos.reset();
  switchAt.reset();
  channelGot = false;
  // After order.reset(), so it finds no order of the old account.
  watchOrder();
  // Secrets, keys and "sub.json" of the account; a secret the keychain could
  // not delete reads as absent from now on and is deleted again later.
  co_await store->forgetAccount();
  // The sign-in screen's ways, offer and update state without an account.
  unawaited(loadRelease(), "releases");
}

void AppModel::deleteAccount(const QString& confirm, const QString& code) {
  auto task = [](AppModel* self, QString c, QString k) -> QCoro::Task<> {
    co_await self->deleteAccountAsync(std::move(c), std::move(k));
  };
  unawaited(task(this, confirm, code), "account deletion");
}

// True only when the service deleted the account. An "auth" failure returns false but still ends
// the session here, as for one that expired.
QCoro::Task<bool> AppModel::deleteAccountAsync(QString confirm, QString code) {
  if (deleting || !session) co_return false;
  deleting = true;
  deleteError.reset();
  notify();
  bool deleted = false;
  std::optional<ApiError> failure;
  try {
    const QJsonObject request{{"confirm", confirm.trimmed()}, {"code", code.trimmed()}};
    co_await api->call(QStringLiteral("/api/app/account/delete"),
                       request, 60);
    // Outcomes are only noted in the try and catch blocks: C++ allows no co_await in a handler,
    // and both forget() and expired() must be awaited.
    deleted = true;
  } catch (const ApiError& e) {
    failure = e;
  }
  if (deleted) {
    co_await forget();
    note = QStringLiteral("Аккаунт удалён.");
  } else if (failure && failure->kind == QLatin1String("auth")) {
    co_await expired();
  } else if (failure) {
    deleteError = deleteProblem(*failure);
  }
  // Held until forget() is through, so a second request cannot start while the first is still
  // clearing up.
  deleting = false;
  notify();
  co_return deleted;
}

void AppModel::clearDeleteError() {
  if (!deleteError) return;
  deleteError.reset();
  notify();
}

}  // namespace kolv
