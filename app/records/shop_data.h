// The shop offer as the service describes it, and the texts of money and
// counted days, months and devices that every screen with prices uses.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <optional>

#include "app/config/json_conf.h"  // FormatError

namespace kolv {

namespace shop_data {

// A number's integer part (cut toward zero), 0 for absent or null; a value
// past the 64-bit range saturates. Any other type throws FormatError.
qint64 readInt(const QJsonValue& value);
// A double's integer part, saturated at the 64-bit limits.
qint64 saturate(double d);

// Whole roubles: groups of three joined by U+00A0, minus U+2212, then
// U+00A0 and the rouble sign.
QString rub(qint64 n);
QString days(qint64 n);
QString months(qint64 n);  // 12 reads "1 год"
QString devices(qint64 n);

}  // namespace shop_data

struct PayMethod {
  qint64 id = 0;
  QString label;
  double fee = 0;  // percent

  PayMethod() = default;
  explicit PayMethod(const QJsonObject& json);  // throws FormatError
};

struct Starter {
  QString title;
  bool free = false;
  qint64 price = 0;
  qint64 days = 0;
  qint64 trafficGb = 0;
  qint64 devices = 0;
  std::optional<QString> channel;  // Telegram channel to join first

  Starter() = default;
  explicit Starter(const QJsonObject& json);  // throws FormatError
};

// The offer for one subscription (to renew) or for a new one.
struct Shop {
  std::optional<QString> uuid;
  QString name;
  qint64 days = 0;
  bool trial = false;
  QList<qint64> months;
  std::map<qint64, std::map<qint64, qint64>> prices;  // period → devices (or 0) → roubles
  bool devicesChoice = false;
  qint64 baseDevices = 0;
  qint64 nowDevices = 0;
  qint64 maxDevices = 0;
  qint64 balance = 0;
  QList<PayMethod> methods;
  std::optional<Starter> starter;
  std::optional<QString> promoCode;
  qint64 promoPercent = 0;
  QString traffic;
  QString terms;

  Shop() = default;
  explicit Shop(const QJsonObject& json);  // throws FormatError

  qint64 price(qint64 period, qint64 devices) const;
  // Whole percent a period saves per month against the first one; 0 when
  // there is nothing to compare with (also for a period of 0 or less).
  qint64 saving(qint64 period, qint64 devices) const;
};

// The open payment order, as a payment reply makes it and as it is stored
// under "order".
struct Order {
  qint64 id = 0;
  QString payUrl;
  qint64 amount = 0;
  std::optional<qint64> expiresAt;  // Unix seconds
  std::optional<QString> uuid;      // none: a new subscription, a top-up, a gift
  QString what = QStringLiteral("sub");

  // All six keys; none as null.
  QJsonObject toJson() const;
  static Order fromJson(const QJsonObject& json);  // throws FormatError
};

// ShopData in QML: the money and count texts.
class ShopTexts : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ShopData)
  QML_SINGLETON

 public:
  explicit ShopTexts(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE QString rub(double n) const;
  Q_INVOKABLE QString days(double n) const;
  Q_INVOKABLE QString months(double n) const;
  Q_INVOKABLE QString devices(double n) const;
  // What arrives by itself once an order of that kind is paid.
  Q_INVOKABLE QString comes(const QString& what) const;
  // A paid add-on, top-up, gift or router: the result's title and text.
  Q_INVOKABLE QString paidTitle(const QString& what) const;
  Q_INVOKABLE QString paidText(const QString& what) const;
  // A service address that may open in the browser: https only.
  Q_INVOKABLE bool safe(const QString& url) const;
  // A method's surcharge: "+2%", "+2.5%"; "" for none.
  Q_INVOKABLE QString fee(double percent) const;
};

}  // namespace kolv
