// AppModel: the current release, where the signed list is fetched from, the
// urgent notice it may carry, and the manual update check.
#include <QJsonArray>
#include <QJsonDocument>

#include "app/service/api.h"
#include "app/model/model.h"
#include "app/records/releases.h"
#include "app/service/plain_text.h"
#include "app/service/store.h"

namespace kolv {

namespace {

using releases::textOf;
using releases::wholeOf;

// Compact JSON text of a list, the form in which "lists" and "cabinet" are stored and which
// start-up decodes again with textList.
QString jsonText(const QJsonArray& list) {
  return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// Any store other than "play" and "ios", "site" included, falls through to the shared "min_build"
// key.
QString minimumKey(const QString& store) {
  if (store == "play") return QStringLiteral("play_min_build");
  if (store == "ios") return QStringLiteral("ios_min_build");
  return QStringLiteral("min_build");
}

}  // namespace

// False until both the device and a release are known, so missing data never forces an update. The
// comparison is strict: with a minimum of 120, build 119 must update and build 120 need not.
bool AppModel::updateRequired() const {
  if (!device.isSet() || !release) return false;
  return device->build < wholeOf(release->value(minimumKey(device->store)));
}

// Answers true only for copies from "site". An unknown release counts as build 0.
bool AppModel::updateAvailable() const {
  if (!device.isSet() || device->store != "site") return false;
  const qint64 build = release ? wholeOf(release->value("build")) : 0;
  return build > device->build;
}

QString AppModel::releaseName() const {
  if (!release || !release->contains("version")) return QString();
  QString name = textOf(release->value("version"));
  // The same version can be published under a newer build, so the build is added when the versions
  // match, as in "1.4 (52)".
  if (device.isSet() && name == device->appVersion)
    name += " (" + textOf(release->value("build")) + ")";
  return name;
}

void AppModel::checkUpdate() { unawaited(checkUpdateAsync(), "update: check"); }

// The flag does two jobs: it turns away a second check while one runs, and loadRelease passes it
// to loadList as "asked", which skips the half-hour limit. It has to be cleared on failure too, or
// later checks would return at once.
QCoro::Task<> AppModel::checkUpdateAsync() {
  if (checkingUpdate) co_return;
  checkingUpdate = true;
  notify();
  try {
    co_await loadRelease();
  } catch (...) {
    checkingUpdate = false;
    notify();
    throw;
  }
  checkingUpdate = false;
  notify();
}

QCoro::Task<> AppModel::loadRelease() {
  QJsonObject reply;
  // A catch block cannot contain co_await, so the handler only sets this flag and the fallback to
  // the signed list runs after it.
  bool unreachable = false;
  try {
    reply = co_await api->call(QStringLiteral("/api/app/release"), QJsonObject{}, 12);
  } catch (const ApiError& error) {
    if (error.kind != "network") co_return;  // the release stays as it was
    unreachable = true;
  }
  if (unreachable) {
    co_await loadList(checkingUpdate);
    co_return;
  }

  release = releases::releaseOf(reply.value("release"));
  const QJsonValue starter = reply.value("starter");
  starterOffer = starter.isString() ? std::optional<QString>(starter.toString()) : std::nullopt;
  // Only an explicit false turns a sign-in way off; a missing key leaves it on. readWays applies
  // the same rule to the stored copy.
  mailLogin = reply.value("mail") != QJsonValue(false);
  googleLogin = reply.value("google") != QJsonValue(false);
  const QJsonObject ways{{"offer", starterOffer ? QJsonValue(*starterOffer) : QJsonValue()},
                         {"mail", mailLogin},
                         {"google", googleLogin}};
  co_await store->setText(QStringLiteral("ways"),
                          QString::fromUtf8(QJsonDocument(ways).toJson(QJsonDocument::Compact)));
  co_await takeLists(reply.value("lists"));
  notify();
}

// Keeps the given order, drops duplicates and anything that is not https, and makes sure the
// built-in place is present, at the end unless it was given. From A, A and a plain-http B the
// result is A, then the built-in place.
void AppModel::keepLists(const QStringList& places) {
  QStringList kept;
  for (const QString& p : places)
    if (p.startsWith("https://") && !kept.contains(p)) kept << p;
  const QString builtIn = builtInListPlace();
  if (!kept.contains(builtIn)) kept << builtIn;
  listPlaces = kept;
}

// A value that is not an array changes nothing, while an empty array resets the places to the
// built-in one. What is stored is the filtered listPlaces, not the raw input.
QCoro::Task<> AppModel::takeLists(QJsonValue value) {
  if (!value.isArray()) co_return;
  QStringList texts;
  for (const QJsonValue& v : value.toArray())
    if (v.isString()) texts << v.toString();
  keepLists(texts);
  co_await store->setText(QStringLiteral("lists"),
                          jsonText(QJsonArray::fromStringList(listPlaces)));
}

QCoro::Task<> AppModel::loadList(bool asked) {
  if (listPlaces.isEmpty()) co_return;
  const QDateTime now = clock_.now();
  // Unless the person asked, a new attempt waits until 1,800,000 ms, half an hour, have passed
  // since the last one. The time is noted before the fetch, so a failed attempt counts as well.
  if (!asked && listAt && listAt->msecsTo(now) < 30LL * 60 * 1000) co_return;
  listAt = now;

  const std::optional<ReleaseList> list =
      co_await ReleaseList::fetch(listPlaces, listMade, device->userAgent());
  if (!list) {
    qCWarning(logModel).noquote() << QStringLiteral("list: none of %1 places gave one").arg(listPlaces.size());
    co_return;
  }

  listMade = list->made();
  // Stored as decimal text; start-up reads it back into listMade, which goes along with the next
  // fetch.
  co_await store->setText(QStringLiteral("list_made"), QString::number(listMade));
  co_await takeLists(QJsonArray::fromStringList(list->lists()));

  const std::optional<QJsonObject> entry =
      releases::releaseOf(list->releaseFor(device->os, device->abi).value_or(QJsonObject{}));
  if (entry) {
    const qint64 current = release ? wholeOf(release->value("build")) : 0;
    // A list entry may replace the known release but not lower it: with build 50 known, 49 is
    // ignored while 50 and 51 are taken.
    if (wholeOf(entry->value("build")) >= current) release = entry;
  }

  const std::optional<QJsonObject> notice = list->notice(clock_.nowMs());
  if (notice) {
    QStringList cabinet;
    for (const QJsonValue& c : notice->value("cabinet").toArray())
      if (c.isString()) cabinet << c.toString();
    if (!cabinet.isEmpty()) {
      // The notice's addresses go first and the known ones follow without repeats: C, A from the
      // notice and A, B known give C, A, B.
      QStringList next = cabinet;
      for (const QString& a : api->addresses())
        if (!next.contains(a)) next << a;
      api->setAddresses(next);
      co_await store->setText(QStringLiteral("cabinet"),
                              jsonText(QJsonArray::fromStringList(api->addresses())));
    }
    // A notice whose id is already stored as seen is not raised again, though its addresses above
    // are still applied.
    if (textOf(notice->value("id")) != store->text(QStringLiteral("urgent_seen")))
      urgent = plain::json(*notice);
  }

  qCDebug(logModel).noquote() << QStringLiteral("list: signed %1, build %2 for %3%4")
                                     .arg(list->made())
                                     .arg(entry ? textOf(entry->value("build")) : QStringLiteral("null"))
                                     .arg(device->os)
                                     .arg(notice ? QStringLiteral(", with a word") : QString());
  notify();
}

// Tries the API's own addresses before the list places and hands back the matching entry. Unlike
// loadList it has no time limit and leaves release, listMade and the stored places untouched.
QCoro::Task<std::optional<QJsonObject>> AppModel::signedRelease() {
  QStringList places;
  for (const QString& a : api->addresses()) places << a + "/app/releases.json";
  places += listPlaces;
  places.removeDuplicates();
  const std::optional<ReleaseList> list =
      co_await ReleaseList::fetch(places, listMade, device->userAgent());
  if (!list) co_return std::nullopt;
  co_return list->releaseFor(device->os, device->abi);
}

}  // namespace kolv
