/*
 * Turns the service's JSON offer into typed values and turns numbers into the Russian texts shown
 * beside them. The constructors of Shop, Starter and PayMethod, and Order::fromJson, pull members
 * through small readers that take absent and null alike as zero, empty or none and throw
 * FormatError on a wrong type, so one badly typed member can fail the whole object. A filled Shop
 * then answers price and saving from its own maps without touching JSON again. ShopTexts is the
 * QML side: its money and count methods cut a double to a whole number and pass it to the
 * shop_data functions, while its order texts are chosen by the order's what.
 */
#include "app/records/shop_data.h"

#include "app/service/api.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kolv {

namespace shop_data {

namespace {
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

// 2^63 exactly; doubles at or past it do not fit.
constexpr double kEdge = 9223372036854775808.0;

}  // namespace

// Casting a double outside the 64-bit range is undefined in C++, so both edges are tested first.
// The upper test includes 2^63, which does not fit, while the lower one lets -2^63 through,
// because that value does. NaN passes both tests, so a caller has to rule it out beforehand, as
// whole does.
qint64 saturate(double d) {
  d = std::trunc(d);
  if (d >= kEdge) return kMax;
  if (d < -kEdge) return kMin;
  return static_cast<qint64>(d);
}

namespace {

// Picks the Russian plural form from the last two digits: 21 takes one, 22 to 24 take few, 25
// takes many.
QString plural(qint64 n, const char* one, const char* few, const char* many) {
  const qint64 t = ((n % 100) + 100) % 100;
  const qint64 u = ((n % 10) + 10) % 10;
  const char* word = many;
  // 11 to 14 keep many whatever their last digit: 12 gives t = 12 and skips the inner test, while
  // 22 gives u = 2 and becomes few.
  if (t < 11 || t > 14) {
    if (u == 1) word = one;
    else if (u >= 2 && u <= 4) word = few;
  }
  return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(word);
}

}  // namespace

qint64 readInt(const QJsonValue& value) {
  if (value.isUndefined() || value.isNull()) return 0;
  // isDouble holds for a fraction too, so 2.9 does not throw here but is cut to 2 below.
  if (!value.isDouble()) throw FormatError("shop: a whole number expected");
  return saturate(value.toDouble());
}

QString rub(qint64 n) {
  // Through unsigned, so the smallest 64-bit value has an absolute value too.
  const quint64 magnitude = n < 0 ? quint64(0) - quint64(n) : quint64(n);
  const QString digits = QString::number(magnitude);
  QString out;
  if (n < 0) out += QChar(0x2212);
  for (qsizetype i = 0; i < digits.size(); ++i) {
    // A space goes in wherever the digits still to come form whole groups of three. For 1234567
    // that is at i = 1 (6 left) and i = 4 (3 left), giving 1 234 567; i > 0 keeps 123 from
    // starting with a space.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += QChar(0x00A0);
    out += digits[i];
  }
  out += QChar(0x00A0);
  out += QChar(0x20BD);
  return out;
}

QString days(qint64 n) { return plural(n, "день", "дня", "дней"); }

QString months(qint64 n) {
  // Just 12 becomes a year; 24 goes through plural and reads "24 месяца".
  if (n == 12) return QStringLiteral("1 год");
  return plural(n, "месяц", "месяца", "месяцев");
}

QString devices(qint64 n) { return plural(n, "устройство", "устройства", "устройств"); }

}  // namespace shop_data

namespace {

using shop_data::readInt;

// An object member that may be absent or null; any other non-object fails.
QJsonObject objectOr(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isObject()) throw FormatError("shop: an object expected");
  return v.toObject();
}

QString textOr(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isString()) throw FormatError("shop: a text expected");
  return v.toString();
}

// Keeps absence apart from an empty text, which textOr does not: null gives none, "" gives a value
// that is set but empty.
std::optional<QString> maybeText(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  if (!v.isString()) throw FormatError("shop: a text expected");
  return v.toString();
}

// Checks the list itself and not its elements; callers test those in their loops. An absent list
// is empty, so such a loop runs zero times.
QJsonArray listOr(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isArray()) throw FormatError("shop: a list expected");
  return v.toArray();
}

// JSON object keys are texts, so periods and device counts have to be turned back into numbers.
// "12" gives 12; "12m", an empty key and a number past 64 bits throw.
qint64 keyOf(const QString& key) {
  bool ok = false;
  const qint64 n = key.toLongLong(&ok, 10);
  // toLongLong takes blanks and a plus sign; a decimal key has neither.
  if (!ok || key.isEmpty() || key.front().isSpace() || key.back().isSpace() ||
      key.front() == QLatin1Char('+'))
    throw FormatError("shop: a price key is not a whole number");
  return n;
}

}  // namespace

PayMethod::PayMethod(const QJsonObject& json) : id(readInt(json.value("id"))), label(textOr(json.value("label"))) {
  // Read here and not through readInt, because a fee may have a fraction: 2.5 must stay 2.5.
  const QJsonValue f = json.value("fee");
  if (f.isUndefined() || f.isNull()) fee = 0;
  else if (f.isDouble()) fee = f.toDouble();
  else throw FormatError("shop: a fee is not a number");
}

// free is true for a JSON true alone; a missing value, 1 or "true" counts as not free and does not
// throw, unlike a wrong type in the other members.
Starter::Starter(const QJsonObject& json)
    : title(textOr(json.value("title"))),
      free(json.value("free") == QJsonValue(true)),
      price(readInt(json.value("price"))),
      days(readInt(json.value("days"))),
      trafficGb(readInt(json.value("traffic_gb"))),
      devices(readInt(json.value("devices"))),
      channel(maybeText(json.value("channel"))) {}

Shop::Shop(const QJsonObject& json) {
  const QJsonObject target = objectOr(json.value("target"));
  uuid = maybeText(target.value("uuid"));
  name = textOr(target.value("name"));
  days = readInt(target.value("days"));
  trial = target.value("trial") == QJsonValue(true);

  // The order of the service's list is kept, and it matters: saving takes the first month count as
  // its basis of comparison.
  for (const QJsonValue& m : listOr(json.value("months"))) months.append(readInt(m));

  const QJsonObject table = objectOr(json.value("prices"));
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!it.value().isObject()) throw FormatError("shop: prices of a period are not an object");
    // operator[] creates the period's map or returns the one already there, so two spellings of
    // one number, such as "1" and "01", fill the same map.
    auto& inner = prices[keyOf(it.key())];
    const QJsonObject byDevices = it.value().toObject();
    for (auto d = byDevices.begin(); d != byDevices.end(); ++d) inner[keyOf(d.key())] = readInt(d.value());
  }

  const QJsonValue dev = json.value("devices");
  // Noted before objectOr, which makes absent and {} look the same. An object, even an empty one,
  // means that prices are looked up by device count; without it price looks under key 0.
  devicesChoice = dev.isObject();
  const QJsonObject devices = objectOr(dev);
  baseDevices = readInt(devices.value("base"));
  nowDevices = readInt(devices.value("now"));
  maxDevices = readInt(devices.value("max"));

  balance = readInt(json.value("balance"));
  for (const QJsonValue& m : listOr(json.value("methods"))) {
    if (!m.isObject()) throw FormatError("shop: a payment method is not an object");
    methods.append(PayMethod(m.toObject()));
  }
  // A starter that is not an object is simply left out, where a wrong target or promo throws. An
  // object with a badly typed member still throws from Starter.
  if (const QJsonValue s = json.value("starter"); s.isObject()) starter = Starter(s.toObject());

  const QJsonObject promo = objectOr(json.value("promo"));
  promoCode = maybeText(promo.value("code"));
  promoPercent = readInt(promo.value("percent"));
  traffic = textOr(json.value("traffic"));
  terms = textOr(json.value("terms"));
}

// 0 stands for "no such price". Without a device choice the devices argument is ignored, so
// callers may pass the same arguments in both cases. find is used because operator[] would add
// empty entries and cannot be called on a const map.
qint64 Shop::price(qint64 period, qint64 devices) const {
  const auto outer = prices.find(period);
  if (outer == prices.end()) return 0;
  const auto inner = outer->second.find(devicesChoice ? devices : 0);
  return inner == outer->second.end() ? 0 : inner->second;
}

// Compares the price per month of a period with that of the first one. With 1 month at 300 and 3
// months at 765, den is 900, num is 100 × (900 - 765) = 13500, and the result is 15. A period
// dearer per month gives a negative number.
qint64 Shop::saving(qint64 period, qint64 devices) const {
  if (months.isEmpty()) return 0;
  const qint64 first = months.front();
  // A period of 0 (or a negative one) has no monthly price to compare.
  if (first <= 0 || period <= 0 || period == first) return 0;
  const qint64 base = price(first, devices);
  if (base <= 0) return 0;
  const qint64 asked = price(period, devices);
  // saving = 100 × (period × base − asked × first) / (period × base), exactly
  // while the products fit, so a half (0.5 %) is not lost to rounding.
  constexpr qint64 kExact = qint64(1) << 50;
  const auto small = [](qint64 v) { return v > -kExact && v < kExact; };
  // With all four below 2^50 in size, each product stays below 2^100, and the factors 100 and 2
  // still leave it well inside 128 bits.
  if (small(period) && small(base) && small(asked) && small(first)) {
    const __int128 den = __int128(period) * base;
    const __int128 num = 100 * (den - __int128(asked) * first);
    // Adding den before dividing by 2 × den rounds to the nearest, halves away from zero: num 200
    // over den 400 is 0.5 and gives (400 + 400) / 800 = 1. The sign is set aside first because
    // integer division cuts toward zero.
    const __int128 mag = (2 * (num < 0 ? -num : num) + den) / (2 * den);
    return static_cast<qint64>(num < 0 ? -mag : mag);
  }
  const long double percent =
      (1.0L - (static_cast<long double>(asked) / period) / (static_cast<long double>(base) / first)) * 100.0L;
  // std::round goes half away from zero; the clamp keeps the cast defined.
  constexpr long double kLimit = 1e15L;
  return static_cast<qint64>(std::round(std::clamp(percent, -kLimit, kLimit)));
}

// The keys must stay the same as those in fromJson, which turns a null expiry or uuid back into
// none.
QJsonObject Order::toJson() const {
  return QJsonObject{{"id", id},
                     {"pay_url", payUrl},
                     {"amount", amount},
                     {"expires_at", expiresAt ? QJsonValue(*expiresAt) : QJsonValue()},
                     {"uuid", uuid ? QJsonValue(*uuid) : QJsonValue()},
                     {"what", what}};
}

Order Order::fromJson(const QJsonObject& json) {
  Order o;
  o.id = readInt(json.value("id"));
  o.payUrl = textOr(json.value("pay_url"));
  o.amount = readInt(json.value("amount"));
  // Tested before readInt, which would turn an absent expiry into 0 and so into a real moment, the
  // Unix epoch.
  if (const QJsonValue e = json.value("expires_at"); !e.isUndefined() && !e.isNull())
    o.expiresAt = readInt(e);
  o.uuid = maybeText(json.value("uuid"));
  // Assigned only when present, since textOr would replace the default "sub" with an empty text.
  if (const QJsonValue w = json.value("what"); !w.isUndefined() && !w.isNull())
    o.what = textOr(w);
  return o;
}

namespace {
// QML numbers are doubles; NaN reads as 0.
qint64 whole(double n) { return std::isnan(n) ? 0 : shop_data::saturate(n); }
}  // namespace

// The four number methods cut and saturate alike: 3.9 arrives as 3, and infinity as the largest
// 64-bit value.
QString ShopTexts::rub(double n) const { return shop_data::rub(whole(n)); }
QString ShopTexts::days(double n) const { return shop_data::days(whole(n)); }
QString ShopTexts::months(double n) const { return shop_data::months(whole(n)); }
QString ShopTexts::devices(double n) const { return shop_data::devices(whole(n)); }

}  // namespace kolv

namespace kolv {

// An unknown kind, like the default "sub", gets the subscription sentence at the end.
QString ShopTexts::comes(const QString& what) const {
  if (what == QLatin1String("wlp")) return QStringLiteral("«Zizuz evirar+» подключатся сами");
  if (what == QLatin1String("pack")) return QStringLiteral("трафик добавится сам");
  if (what == QLatin1String("router")) return QStringLiteral("роутер добавится сам");
  if (what == QLatin1String("slots")) return QStringLiteral("устройства добавятся сами");
  if (what == QLatin1String("topup") || what == QLatin1String("gift"))
    return QStringLiteral("деньги придут на баланс сами");
  return QStringLiteral("подписка включится сама");
}

// Here the last line answers for "router" and for whatever is not listed, "sub" included, so
// subscription orders must not be sent to this method or to paidText.
QString ShopTexts::paidTitle(const QString& what) const {
  if (what == QLatin1String("wlp")) return QStringLiteral("«Zizuz evirar+» подключены");
  if (what == QLatin1String("pack")) return QStringLiteral("Трафик добавлен");
  if (what == QLatin1String("slots")) return QStringLiteral("Устройства добавлены");
  if (what == QLatin1String("topup") || what == QLatin1String("gift"))
    return QStringLiteral("Баланс пополнен");
  return QStringLiteral("Роутер добавлен");
}

// Unlike the title, the text tells "gift" from "topup": after a gift payment the user still has to
// press the button again.
QString ShopTexts::paidText(const QString& what) const {
  if (what == QLatin1String("wlp"))
    return QStringLiteral("В списке локаций появился режим «Zizuz evirar+». Включайте его, когда обычные серверы не подключаются.");
  if (what == QLatin1String("pack")) return QStringLiteral("Трафик режима «Zizuz evirar+» пополнен.");
  if (what == QLatin1String("slots"))
    return QStringLiteral("Новые места уже действуют: подключайте подписку на других устройствах.");
  if (what == QLatin1String("topup"))
    return QStringLiteral("Деньги на балансе: ими оплачиваются продления, устройства и опции.");
  if (what == QLatin1String("gift"))
    return QStringLiteral("Теперь денег хватает: нажмите «Подарить» ещё раз, и код появится в списке.");
  return QStringLiteral("Осталось настроить роутер: это делается в личном кабинете за пару минут.");
}

bool ShopTexts::safe(const QString& url) const { return Api::safe(url); }

QString ShopTexts::fee(double percent) const {
  // Written as a negated test so that NaN, for which each comparison is false, also gives the
  // empty text.
  if (!(percent > 0)) return QString();
  // Below 1e15 the cast to qint64 is exact, so 2.0 shows as "+2%"; 2.5 takes the line with one
  // decimal place.
  if (percent == std::trunc(percent) && percent < 1e15)
    return QStringLiteral("+") + QString::number(qint64(percent)) + QStringLiteral("%");
  return QStringLiteral("+") + QString::number(percent, 'f', 1) + QStringLiteral("%");
}

}  // namespace kolv
