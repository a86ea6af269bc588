// A page's own line to the service for the account and add-on pages: each
// request answers the page that asked, with its own error, and an answer
// that comes after the page is gone reaches nobody.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace kolv {

class AddonCall : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Requests of this object still running.
  Q_PROPERTY(int running READ running NOTIFY runningChanged)
 public:
  explicit AddonCall(QObject* parent = nullptr) : QObject(parent) {}

  // Sends body to path; answered(tag, reply or null, error or null) follows.
  Q_INVOKABLE void ask(const QString& tag, const QString& path, const QVariantMap& body);
  // A paid add-on; bought(tag, result or null, error or null) follows: the
  // result is "pay" when a payment order was opened, else the status of the
  // service's first reply.
  Q_INVOKABLE void buy(const QString& tag, const QString& path, const QVariantMap& body,
                       const QString& what, double method, const QString& payAction = "pay");
  // A balance top-up; bought(tag, "pay" or null, error or null) follows.
  Q_INVOKABLE void pay(const QString& tag, const QVariantMap& body);

  int running() const { return running_; }

 signals:
  void answered(const QString& tag, const QVariant& reply, const QVariant& error);
  void bought(const QString& tag, const QVariant& result, const QVariant& error);
  void runningChanged();

 public:
  // The running count, kept by the requests themselves.
  void started();
  void ended();

 private:
  int running_ = 0;
};

}  // namespace kolv
