/*
 * Chooses the purchase way from the build type first, then a named country, then the sim and net
 * values.
 */
#include "app/records/billing.h"

namespace kolv::billing {

ShopWay shopWayOf(const std::optional<QJsonObject>& facts, bool storeBuild) {
  if (!storeBuild) return ShopWay::own;
  if (!facts) return ShopWay::none;
  const QString country = facts->value("country").toString();
  if (!country.isEmpty()) return country == QStringLiteral("RU") ? ShopWay::own : ShopWay::play;
  const bool russian = facts->value("sim").toString() == QStringLiteral("RU") ||
                       facts->value("net").toString() == QStringLiteral("RU");
  // Without a country, play is never returned: sim "US" gives none.
  return russian ? ShopWay::own : ShopWay::none;
}

}  // namespace kolv::billing
