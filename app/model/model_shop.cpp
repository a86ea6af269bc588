// AppModel: the way this installation buys, and the service's word on the
// sign-in ways and the introductory offer, cached as "ways".
#include <QJsonDocument>
#include <QJsonParseError>

#include "app/records/billing.h"
#include "app/model/model.h"

namespace kolv {

ShopWay AppModel::shopWay() const {
  return billing::shopWayOf(storeInfo, device.isSet() && device->play());
}

bool AppModel::ownShop() const { return shopWay() == ShopWay::own; }

void AppModel::readWays(const std::optional<QString>& text) {
  if (!text) return;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject ways = doc.object();
  const QJsonValue offer = ways.value("offer");
  if (!offer.isUndefined() && !offer.isNull() && !offer.isString()) return;
  starterOffer = offer.isString() ? std::optional<QString>(offer.toString()) : std::nullopt;
  mailLogin = ways.value("mail") != QJsonValue(false);
  googleLogin = ways.value("google") != QJsonValue(false);
}

QCoro::Task<> AppModel::loadStoreInfo() { co_return; }

}  // namespace kolv
