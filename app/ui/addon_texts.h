// The texts of the subscription, add-on and balance pages that follow rules
// of their own: traffic in gigabytes, a device's last connection, the time of
// an operation, and the [count, price] option lists the service sends.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace kolv {

namespace addons {

// Bytes as gigabytes (2^30): one decimal below 10, none from 10 on, with a
// comma: "1,5 ГБ", "50 ГБ".
QString traffic(double bytes);
// Gigabytes left, with a point: "4.5", "12".
QString leftGb(double gb);
// "был в сети только что" / "… N ч назад" / "… <day>"; empty when seen is
// absent or unreadable.
QString seen(const QString& iso, const QDateTime& now);
// "<day>, HH:MM" of Unix seconds in local time.
QString when(qint64 unixSeconds, const QDate& today);
// The [count, price] pairs of a list: elements that are lists of at least two
// numbers give their first two as whole numbers; others are skipped.
QVariantList pairs(const QVariant& list);
// The icon of a device row: this program runs on a computer; another device
// by the system its info names (a phone, a computer), else the generic one.
QString deviceIcon(const QString& info, bool thisOne);

}  // namespace addons

class AddonTexts : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AddonTexts)
  QML_SINGLETON
 public:
  explicit AddonTexts(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE QString traffic(double bytes) const { return addons::traffic(bytes); }
  Q_INVOKABLE QString leftGb(double gb) const { return addons::leftGb(gb); }
  Q_INVOKABLE QString seen(const QVariant& iso) const;
  Q_INVOKABLE QString when(double unixSeconds) const;
  Q_INVOKABLE QVariantList pairs(const QVariant& list) const { return addons::pairs(list); }
  Q_INVOKABLE QString deviceIcon(const QVariant& info, bool thisOne) const {
    return addons::deviceIcon(info.typeId() == QMetaType::QString ? info.toString() : QString(), thisOne);
  }
};

}  // namespace kolv
