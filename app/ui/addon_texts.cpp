/*
 * Turns raw values from the service into the texts, number pairs and icon names that pages show.
 * Functions in addons that depend on the present take it as an argument; the AddonTexts methods at
 * the end read the clock for them. An unreadable time gives an empty text, and an unusable pair is
 * skipped.
 */
#include "app/ui/addon_texts.h"

#include <QJSValue>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

#include "app/ui/home.h"

namespace kolv {

namespace addons {

namespace {
QString oneDecimalBelowTen(double v, QChar point) {
  // The unrounded value decides: 9.97 still takes this branch and gives "10.0", while 12.5 goes on
  // to llround and gives "13".
  if (v < 10) {
    QString t = QString::number(v, 'f', 1);
    return t.replace('.', point);
  }
  return QString::number(std::llround(v));
}
}  // namespace

QString traffic(double bytes) {
  return oneDecimalBelowTen(bytes / double(1ull << 30), u',') + QStringLiteral(" ГБ");
}

QString leftGb(double gb) { return oneDecimalBelowTen(gb, u'.'); }

QString seen(const QString& iso, const QDateTime& now) {
  const QDateTime at = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (iso.isEmpty() || !at.isValid()) return {};
  // Whole minutes, negative when the time lies ahead of now, which then counts as just now. 119
  // minutes read as 1 hour; from 1440 on the day is named instead.
  const qint64 minutes = at.secsTo(now) / 60;
  if (minutes < 60) return QStringLiteral("был в сети только что");
  if (minutes >= 24 * 60)
    return QStringLiteral("был в сети ") + home::dayOf(at.toLocalTime().date(), now.toLocalTime().date());
  return QStringLiteral("был в сети ") + QString::number(minutes / 60) + QStringLiteral(" ч назад");
}

QString when(qint64 unixSeconds, const QDate& today) {
  const QDateTime at = QDateTime::fromSecsSinceEpoch(unixSeconds).toLocalTime();
  return home::dayOf(at.date(), today) + QStringLiteral(", ") + at.toString(QStringLiteral("HH:mm"));
}

QVariantList pairs(const QVariant& given) {
  QVariantList out;
  // From QML a list arrives as a script value.
  const QVariant list = given.canConvert<QJSValue>() && given.typeId() == qMetaTypeId<QJSValue>()
                            ? given.value<QJSValue>().toVariant()
                            : given;
  if (list.typeId() != QMetaType::QVariantList) return out;
  for (const QVariant& e : list.toList()) {
    if (e.typeId() != QMetaType::QVariantList) continue;
    const QVariantList p = e.toList();
    if (p.size() < 2) continue;
    bool a = false, b = false;
    const double n = p[0].toDouble(&a), price = p[1].toDouble(&b);
    const auto number = [](const QVariant& v) {
      return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong;
    };
    if (!a || !b || !number(p[0]) || !number(p[1])) continue;
    // The inner list is wrapped in a QVariant to be appended as one element; a bare list would add
    // its two numbers separately.
    out << QVariant(QVariantList{qint64(n), qint64(price)});
  }
  return out;
}

QString deviceIcon(const QString& info, bool thisOne) {
  if (thisOne) return QStringLiteral("laptop");
  // Whole words only: "Macintosh" is no "mac os", "iOSphere" no phone.
  static const QRegularExpression word(QStringLiteral("[A-Za-z]+"));
  QStringList words;
  for (auto it = word.globalMatch(info.left(200)); it.hasNext();) words << it.next().captured().toLower();
  const auto has = [&](const char* w) { return words.contains(QLatin1String(w)); };
  // The order decides when several words match: "Android TV" is a tv, and "Linux; Android 14" a
  // smartphone, not a laptop.
  if (has("tv")) return QStringLiteral("tv");
  if (has("android") || has("ios") || has("iphone") || has("ipados") || has("ipad"))
    return QStringLiteral("smartphone");
  if (has("windows") || has("linux") || has("macos") || has("mac") || has("ubuntu") || has("debian") ||
      has("fedora") || has("chromeos"))
    return QStringLiteral("laptop");
  return QStringLiteral("devices");
}

}  // namespace addons

QString AddonTexts::seen(const QVariant& iso) const {
  // Null or undefined from QML gives an empty text here.
  return iso.typeId() == QMetaType::QString ? addons::seen(iso.toString(), QDateTime::currentDateTime())
                                            : QString();
}

QString AddonTexts::when(double unixSeconds) const {
  return addons::when(qint64(unixSeconds), QDate::currentDate());
}

}  // namespace kolv
