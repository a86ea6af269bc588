// AppModel: the application's own kolv:// links, as the host hands them over.
#include <QUrl>
#include <QUrlQuery>

#include "app/model/model.h"

namespace kolv {

namespace {

// The grant of a sign-in link: its query item "grant", the empty text when
// it has none. What else the link carries does not matter; the pattern the
// grant must match does.
QString grantOf(const QUrl& link) {
  return QUrlQuery(link).queryItemValue(QStringLiteral("grant"), QUrl::FullyDecoded);
}

}  // namespace

void AppModel::onLink(const QUrl& link) {
  qCDebug(logModel).noquote() << "link: " + link.scheme() + "://" + link.host();
  if (link.scheme() != QLatin1String("kolv")) return;
  if (link.host() == QLatin1String("login")) {
    const QString grant = grantOf(link);
    if (!grantOk(grant)) return;
    // Whether a browser sign-in waits for it is the stored verifier's word
    // (also after a restart): finishGoogle asks it.
    unawaited(finishGoogle(grant), "browser sign-in");
    return;
  }
  if (link.host() == QLatin1String("paid")) {
    paidLink();
    return;
  }
}

}  // namespace kolv
