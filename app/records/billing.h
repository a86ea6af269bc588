// Through which way an installation may buy.
#pragma once

#include <QJsonObject>
#include <optional>

namespace kolv {

enum class ShopWay {
  own,   // the service's own shop, paid on its page in the browser
  play,  // an app store's billing (store builds only)
  none,  // no purchases in the application
};

namespace billing {
// From the store facts (none without them) and whether this is a store build.
ShopWay shopWayOf(const std::optional<QJsonObject>& facts, bool storeBuild);
}  // namespace billing

}  // namespace kolv
