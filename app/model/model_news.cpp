// AppModel: service messages (runs, the inbox, acting on a message), the
// urgent notice, the news switch, help content and the support link.
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <cerrno>
#include <cstring>

#include "app/link/desktop_vpn.h"
#include "app/service/api.h"
#include "app/records/location_marks.h"
#include "app/model/model.h"
#include "app/records/news.h"
#include "app/service/notices.h"
#include "app/records/releases.h"
#include "app/service/store.h"
#include "app/records/subscription.h"

#ifndef KOLV_SUPPORT_URL
// A build may define its own address; supportUrl falls back to this one when the account's data
// name none.
#define KOLV_SUPPORT_URL "https://t.me/kolv_support"
#endif

namespace kolv {

namespace {

using std::chrono::seconds;

// The least time between two runs that were not asked for with now = true.
constexpr qint64 kRunSpacingMs = 15 * 60 * 1000;
constexpr qint64 kHelpSpacingMs = 30 * 60 * 1000;

// The stored form of a reply, made on a worker thread: the help of
// thousands of entries costs the window's thread no turn of its loop.
QCoro::Task<QString> compactAside(QJsonObject value) {
  // Shared because QPromise can only be moved, while the pool's job is a std::function and has to
  // be copyable.
  auto promise = std::make_shared<QPromise<QString>>();
  // Taken before the job starts, so the result cannot be missed however fast the worker is.
  QFuture<QString> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, value = std::move(value)] {
    promise->addResult(QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact)));
    promise->finish();
  });
  co_return co_await future;
}

}  // namespace

// --- runs ---------------------------------------------------------------------

QCoro::Task<> AppModel::newsRun(bool now) {
  // Runs form a queue: each puts its own Flight at the end and waits for the one before it. The
  // swap has no await in it, so with A running, B waits for A and C for B, in the order of the
  // calls.
  const std::shared_ptr<Flight> before = newsChain;
  const std::shared_ptr<Flight> mine = Flight::running();
  newsChain = mine;
  co_await Flight::wait(before);
  std::exception_ptr failure;
  try {
    co_await newsOnce(now);
  } catch (...) {
    // Kept until mine is finished: an exception leaving here at once would let the next run wait
    // for ever.
    failure = std::current_exception();
  }
  // The chain goes on whatever this run did; its caller gets the outcome.
  mine->finish();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> AppModel::newsOnce(bool now) {
  // Nothing is asked without consent, nor without an account session or a subscription link.
  if (!consent || (!session && !subUrl)) co_return;
  // A run 14 minutes after the last one ends here, one after 15 goes on. The first run and now =
  // true are not held back.
  if (!now && newsAt && newsAt->msecsTo(clock_.now()) < kRunSpacingMs) co_return;
  // Set before the requests, so a failed run uses up the interval too.
  newsAt = clock_.now();
  if (subUrl && !session) co_await loadRelease();

  QJsonObject asker{{"agent", QStringLiteral("KOLV/%1/%2/%3")
                                  .arg(device->appVersion, device->os)
                                  .arg(device->build)},
                    {"abi", device->abi},
                    {"os", device->os},
                    {"install", store->install()},
                    {"build", device->build},
                    {"selfUpdates", device->store == QStringLiteral("site")},
                    {"addresses", QJsonArray::fromStringList(api->addresses())}};
  co_await news->setAsker(std::move(asker));

  const Api::Caller call = api->caller();
  // Tells an answered request with no new messages from one that failed; only the first is
  // followed by a second request below.
  bool asked = false;
  try {
    const QList<Message> came = co_await news::fetchNews(*news, call);
    asked = true;
    if (!came.isEmpty())
      qCDebug(logModel).noquote() << QStringLiteral("news: %1 came, the last one %2")
                                         .arg(came.size())
                                         .arg(came.last().id);
  } catch (const ApiError& e) {
    qCWarning(logModel).noquote() << "news: not asked (" + e.kind + ")";
  }
  // Runs after a failed request as well, as the inbox still holds the messages stored earlier.
  co_await seeInbox();
  if (asked && !news->marks().isEmpty()) {
    // The notifications just shown left "shown" marks: delivered at once.
    try {
      co_await news::fetchNews(*news, call);
    } catch (const ApiError& e) {
      qCWarning(logModel).noquote() << "news: not asked (" + e.kind + ")";
    }
    // The second request may have brought messages of its own.
    co_await seeInbox();
  }
  if (updateAvailable() && release) {
    const qint64 build = releases::wholeOf(release->value("build"));
    if (co_await news::tellUpdate(*news, build, releaseName()))
      qCDebug(logModel).noquote() << "news: told about build" << build;
  }
  notify();
  // The file is left alone while an update is on offer or being fetched, as it may then still be
  // needed.
  if (device->selfUpdates() && release && !updateAvailable() && !updateProgress)
    co_await dropInstallerLater();
}

// The installer a finished self-update downloaded, left in the cache folder
// (start-up removes the copies the hand-over made). A link in its place is
// removed, never followed; failing, it is tried again after 20 s, three
// times at most.
QCoro::Task<> AppModel::dropInstallerLater() {
  // The wait below lasts 20 s and the model may be gone by then; this pointer is tested before any
  // member is used again.
  QPointer<AppModel> self(this);
  const QByteArray path = QFile::encodeName(co_await store->cacheFile(DesktopVpn::updateName()));
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    // lstat looks at the link itself, not at what it points to. No file means nothing to do.
    if (::lstat(path.constData(), &st) != 0 && errno == ENOENT) co_return;
    if (::unlink(path.constData()) == 0 || errno == ENOENT) co_return;
    qCWarning(logModel).noquote() << "news: the old installer stays:" << QString::fromLocal8Bit(std::strerror(errno));
    // No wait after the last try: the tries come at about 0, 20 and 40 s.
    if (attempt == 2) break;
    co_await clock_.sleep(seconds(20));
    // A download that began meanwhile writes its own installer, which must not be deleted.
    if (!self || updateProgress) co_return;
  }
}

// Copies the stored inbox, and marks its last message seen if the window is in front. Callers
// notify, as this does not.
QCoro::Task<> AppModel::seeInbox() {
  auto read = [this] {
    inbox.clear();
    for (const Message& m : news->inbox()) inbox << std::make_shared<const Message>(m);
  };
  read();
  if (inbox.isEmpty() || inbox.last()->seen || !inFront) co_return;
  co_await news->seen(inbox.last()->id);
  // The copies made before do not know of the change, so they are made again.
  read();
}

std::shared_ptr<const Message> AppModel::message() const {
  return inbox.isEmpty() ? nullptr : inbox.last();
}

QVariant AppModel::qml_message() const {
  const auto m = message();
  // A null pointer in the QVariant becomes null in QML; an empty QVariant would be undefined
  // there.
  return m ? QVariant(m->toVariant()) : QVariant::fromValue(nullptr);
}

QVariantList AppModel::qml_inbox() const {
  QVariantList out;
  for (const auto& m : inbox) out << m->toVariant();
  return out;
}

// Returns a copy, which the coroutines can hold while the stored message is closed.
std::optional<Message> AppModel::storedMessage(qint64 id) const {
  for (const Message& m : news->inbox())
    if (m.id == id) return m;
  return std::nullopt;
}

// --- acting on a message ------------------------------------------------------------

void AppModel::openTarget(const QString& name) {
  target = name;
  notify();
}

void AppModel::openMessage(qint64 id) {
  const auto m = storedMessage(id);
  if (m) unawaited(openMessageAsync(*m), "news: open");
}

// Records the tap, goes where the message points, then closes it if it has an action; one without
// an action stays in the inbox.
QCoro::Task<> AppModel::openMessageAsync(Message m) {
  co_await news->seen(m.id);
  co_await news->mark(m.id, QStringLiteral("tap"));
  if (m.action == QLatin1String("section")) {
    static const QStringList kWithoutAccount{"vpn", "locations", "help", "settings"};
    QString to = m.target;
    // Without account data only the four listed sections open. The target "sub" leads to "vpn"
    // then, and to "profile" when there is an account but no subscription.
    if (me || kWithoutAccount.contains(to)) {
      if (to == QLatin1String("sub") && subs.isEmpty()) to = QStringLiteral("profile");
    } else {
      to = QStringLiteral("vpn");
    }
    openTarget(to);
  } else if (m.action == QLatin1String("update")) {
    openTarget(QStringLiteral("settings"));
  } else if (m.action == QLatin1String("url")) {
    // Only a secure page of the service opens; anything else opens nothing.
    if (m.target.startsWith(QLatin1String("https://"))) launch(m.target);
  } else {
    openTarget(QStringLiteral("vpn"));
  }
  if (!m.action.isEmpty()) {
    co_await closeMessageAsync(m);
  } else {
    co_await seeInbox();
    notify();
  }
  // Delivers the "tap" mark now; not waited for.
  unawaited(newsRun(true), "news");
}

void AppModel::closeMessage(qint64 id) {
  const auto m = storedMessage(id);
  if (m) unawaited(closeMessageAsync(*m), "news: close");
}

// The store comes first, as the list is rebuilt from it. seeInbox is not used for that: it could
// mark the next message seen, which the person may not have read.
QCoro::Task<> AppModel::closeMessageAsync(Message m) {
  co_await news->close(m.id);
  co_await Notices::hide(news::noticeId(m.id));
  inbox.clear();
  for (const Message& left : news->inbox()) inbox << std::make_shared<const Message>(left);
  notify();
}

void AppModel::closeUrgent() { unawaited(closeUrgentAsync(), "news: urgent"); }

QCoro::Task<> AppModel::closeUrgentAsync() {
  // Read before the await, while the notice is still held.
  const QString id = urgent ? releases::textOf(urgent->value("id")) : QStringLiteral("null");
  co_await store->setText(QStringLiteral("urgent_seen"), id);
  urgent.reset();
  notify();
}

// --- the switch, help and support ---------------------------------------------------

bool AppModel::newsOn() const { return news.isSet() && news->on(); }

void AppModel::setNewsOn(bool on) { unawaited(setNewsOnAsync(on), "news: switch"); }

QCoro::Task<> AppModel::setNewsOnAsync(bool on) {
  co_await news->setOn(on);
  notify();
}

void AppModel::loadHelp() { unawaited(loadHelpAsync(), "news: help"); }

QCoro::Task<> AppModel::loadHelpAsync() {
  if (helpAt && helpAt->msecsTo(clock_.now()) < kHelpSpacingMs) co_return;
  // Set before the request, so a second call during the load returns at once; a failure clears it
  // again below.
  helpAt = clock_.now();
  try {
    const QJsonObject reply = co_await api->call(QStringLiteral("/api/app/help"), {}, 12);
    help = reply;
    // The page shows the help at once; the copy for the next start follows.
    notify();
    // The model may go away while the worker makes the text; the help must then not be stored
    // through it.
    const QPointer<AppModel> self(this);
    const QString stored = co_await compactAside(reply);
    if (!self) co_return;
    co_await store->setText(QStringLiteral("help"), stored);
  } catch (const ApiError& e) {
    // The next call asks again; the last help stays.
    qCWarning(logModel).noquote() << "news: no help (" + e.kind + ")";
    helpAt.reset();
  }
}

qint64 AppModel::supportUnread() const {
  if (!session || !me) return 0;
  const QJsonValue v = me->value("support_unread");
  return v.isDouble() ? static_cast<qint64>(v.toDouble()) : 0;
}

void AppModel::supportSeen() {
  // Also guards the next line: a count other than 0 means that me is set.
  if (supportUnread() == 0) return;
  // Changes only the copy held here; no request is sent.
  me->insert(QStringLiteral("support_unread"), 0);
  notify();
}

QString AppModel::supportUrl() const {
  const QJsonValue v = me ? me->value("support") : QJsonValue();
  return v.isString() ? v.toString() : builtInSupportUrl();
}

QString AppModel::builtInSupportUrl() { return QStringLiteral(KOLV_SUPPORT_URL); }

// Whole units, rounded down: 59 gives minutes, 60 gives 1 hour, 1439 gives 23 hours, 1440 gives 1
// day. A negative age, from a clock set back, reads as just now.
QString AppModel::listAge(qint64 minutes) {
  if (minutes < 1) return QStringLiteral("только что");
  if (minutes < 60) return QString::number(minutes) + QStringLiteral(" мин назад");
  if (minutes >= 1440) return QString::number(minutes / 1440) + QStringLiteral(" дн назад");
  return QString::number(minutes / 60) + QStringLiteral(" ч назад");
}

QString AppModel::serversLine() const {
  if (!subData) return {};
  const auto [countries, modes] = locations::locationCounts(subData->locations);
  QString line = QStringLiteral("Стран: ") + QString::number(countries);
  if (modes > 0) line += QStringLiteral(" · режимов: ") + QString::number(modes);
  // Part of a minute is dropped: 119 999 ms count as 1 minute.
  const qint64 minutes = subData->at.msecsTo(clock_.now()) / 60000;
  return line + " · " + listAge(minutes);
}

}  // namespace kolv
