// The subscription page's data as the page holds it: each reply stays
// parsed in C++, its devices are a row model over it, and the page's script
// sees the rest with the payment methods and the places' [count, price]
// pairs cut to the first choices; any pair of the page is found by its
// count. A reply that is no page (a refusal of an action) leaves the devices
// and pairs as they were.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <utility>
#include <vector>

#include "app/ui/reply_rows.h"

namespace kolv {

class SubPage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // How many payment methods the page offers at most.
  Q_PROPERTY(int choices READ choices WRITE setChoices NOTIFY choicesChanged)
  // The devices of the page shown: its "devices" that are objects or lists.
  Q_PROPERTY(kolv::ReplyRows* devices READ devices CONSTANT)

 public:
  explicit SubPage(QObject* parent = nullptr);

  int choices() const { return choices_; }
  void setChoices(int n);
  ReplyRows* devices() { return &devices_; }

  // Sends body to the page's path; answered(tag, head or null, error or
  // null) follows. A load's reply (whole) is the page whatever it holds;
  // another one only when it carries its subscription.
  Q_INVOKABLE void ask(const QString& tag, const QVariantMap& body, bool whole);

  // The first of the page's pairs with that count (as a list of two whole
  // numbers), or null.
  Q_INVOKABLE QVariant pairOf(double count) const;

  // Whether a reply carries the page: its "sub" is an object.
  static bool isPage(const QJsonObject& reply);
  // The reply as the script reads it: without its devices, the methods cut
  // to the first choices that are objects or lists, "slots"' "options" to
  // its first choices pairs.
  static QVariantMap head(const QJsonObject& reply, int choices);
  // A reply: the devices follow it when it is the page (or whole); its head.
  QVariantMap take(const QJsonObject& reply, bool whole);

 signals:
  void choicesChanged();
  void answered(const QString& tag, const QVariant& head, const QVariant& error);

 private:
  static QCoro::Task<> run(QPointer<SubPage> self, QString tag, QJsonObject body, bool whole);
  int choices_ = 12;
  ReplyRows devices_;
  std::vector<std::pair<qint64, qint64>> pairs_;
};

}  // namespace kolv
