// The balance page's data as the page holds it: its reply stays parsed in
// C++, its long lists (the coming renewals, the subscriptions that end
// soon, the operations and the payments) are row models over it, and the
// page's script sees only the small part it reads: the balance, the bounds,
// the first choices of presets and methods, "more" and the renewals' need.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/reply_rows.h"

namespace kolv {

class BalancePage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // How many presets and methods the page offers at most.
  Q_PROPERTY(int choices READ choices WRITE setChoices NOTIFY choicesChanged)
  Q_PROPERTY(kolv::ReplyRows* renewals READ renewals CONSTANT)
  Q_PROPERTY(kolv::ReplyRows* soon READ soon CONSTANT)
  Q_PROPERTY(kolv::ReplyRows* operations READ operations CONSTANT)
  Q_PROPERTY(kolv::ReplyRows* payments READ payments CONSTANT)
  // Loads still running.
  Q_PROPERTY(int running READ running NOTIFY runningChanged)

 public:
  explicit BalancePage(QObject* parent = nullptr);

  int choices() const { return choices_; }
  void setChoices(int n);
  ReplyRows* renewals() { return &renewals_; }
  ReplyRows* soon() { return &soon_; }
  ReplyRows* operations() { return &operations_; }
  ReplyRows* payments() { return &payments_; }
  int running() const { return running_; }

  // "info" with the first n operations; answered(data or null, error or null)
  // follows. A reply without the page's data (a refusal) leaves the lists
  // as they were and answers with the error.
  Q_INVOKABLE void load(int n);

  // Whether a reply carries the page's data.
  static bool fresh(const QJsonObject& reply);
  // The part of a reply the page's script reads.
  static QVariantMap head(const QJsonObject& reply, int choices);
  // A reply with the page's data: the lists follow it; its head.
  QVariantMap take(const QJsonObject& reply);

 signals:
  void choicesChanged();
  void answered(const QVariant& data, const QVariant& error);
  void runningChanged();

 private:
  static QCoro::Task<> run(QPointer<BalancePage> self, QJsonObject body);
  int choices_ = 12;
  int running_ = 0;
  ReplyRows renewals_, soon_, operations_, payments_;
};

}  // namespace kolv
