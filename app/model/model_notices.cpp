// AppModel: taps on its notifications and the payment link.

#include "app/desktop/desktop.h"
#include "app/model/model.h"
#include "app/records/news.h"

namespace kolv {

void AppModel::onNotice(const QString& payload) {
  qCDebug(logModel).noquote() << "news: tapped " + payload;
  unawaited(Desktop::showWindow(), "notices: window");
  if (payload == QLatin1String("update")) {
    openTarget(QStringLiteral("settings"));
    return;
  }
  if (!payload.startsWith(QLatin1String("m:"))) return;
  bool ok = false;
  const qint64 id = payload.mid(2).toLongLong(&ok);
  if (!ok) return;
  // The stored inbox as it is now: a run may be changing it.
  for (const Message& m : news->inbox()) {
    if (m.id != id) continue;
    unawaited(openMessageAsync(m), "news: open");
    return;
  }
}

void AppModel::paidLink() {
  qCDebug(logModel).noquote() << "link: back from a payment page";
  checkOrder();
}

}  // namespace kolv
