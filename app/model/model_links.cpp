// AppModel: the application's own kolv:// links, as the host hands them over.
#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

#include "app/model/model.h"

namespace kolv {

namespace {

// The grant of a sign-in link, read strictly: kolv://login?grant=G and
// nothing else, or none. G stays percent-encoded, so an encoded character
// the pattern forbids fails it (QUrl has already decoded encoded letters and
// digits: the same link).
std::optional<QString> grantOf(const QUrl& link) {
  if (!link.userInfo().isEmpty() || link.port() != -1 || link.hasFragment()) return std::nullopt;
  if (!link.path().isEmpty() && link.path() != QLatin1String("/")) return std::nullopt;
  const QList<std::pair<QString, QString>> items =
      QUrlQuery(link.query(QUrl::FullyEncoded)).queryItems(QUrl::FullyEncoded);
  if (items.size() != 1 || items.first().first != QLatin1String("grant")) return std::nullopt;
  return items.first().second;
}

}  // namespace

void AppModel::onLink(const QUrl& link) {
  qDebug().noquote() << "link: " + link.scheme() + "://" + link.host();
  if (link.scheme() != QLatin1String("kolv")) return;
  if (link.host() == QLatin1String("login")) {
    const std::optional<QString> grant = grantOf(link);
    if (!grant || !grantOk(*grant)) return;
    // A sign-in link is the answer to a browser sign-in of this window: any
    // other (a page that opens one at will) is dropped.
    if (!googleWaiting || session) {
      qDebug().noquote() << "link: no browser sign-in waits for it";
      return;
    }
    unawaited(finishGoogle(*grant), "browser sign-in");
    return;
  }
  if (link.host() == QLatin1String("paid")) {
    paidLink();
    return;
  }
}

}  // namespace kolv
