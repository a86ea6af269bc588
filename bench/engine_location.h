// A subscription location whose only way out is a VMess server of the
// engine tests on loopback: what the benches connect through.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "support.h"

namespace kolvbench {

inline QJsonObject location(const QString& remarks, int port) {
  return {{"remarks", remarks},
          {"outbounds", QJsonArray{QJsonDocument::fromJson(QByteArray::fromStdString(
                                                               enginetest::vmessOutbound("proxy", port)))
                                       .object(),
                                   QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}}}},
          {"routing", QJsonObject{{"domainStrategy", "AsIs"}, {"rules", QJsonArray{}}}}};
}

}  // namespace kolvbench
