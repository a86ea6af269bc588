// The page "Пригласить и подарить" as the screen holds it: the reply of
// /api/app/invite "info", the chosen gift length and payment method, and the
// texts its sections show. It lives exactly as long as the page.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kolv {

class AppModel;

class InvitePage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(QVariant loadError READ qmlLoadError NOTIFY changed)
  Q_PROPERTY(QVariant giftError READ qmlGiftError NOTIFY changed)
  Q_PROPERTY(bool partnerOff READ partnerOff NOTIFY changed)
  Q_PROPERTY(QString terms READ terms NOTIFY changed)
  Q_PROPERTY(QString site READ site NOTIFY changed)
  Q_PROPERTY(QString shareText READ shareText NOTIFY changed)
  Q_PROPERTY(QString levelTitle READ levelTitle NOTIFY changed)
  Q_PROPERTY(QString levelLine READ levelLine NOTIFY changed)
  Q_PROPERTY(QString moneyTitle READ moneyTitle NOTIFY changed)
  Q_PROPERTY(QString moneyLine READ moneyLine NOTIFY changed)
  Q_PROPERTY(QString giftLead READ giftLead NOTIFY changed)
  // {months, price, word, chosen}
  Q_PROPERTY(QVariantList options READ options NOTIFY changed)
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(double chosenMethod READ chosenMethod NOTIFY changed)
  Q_PROPERTY(double price READ price NOTIFY changed)
  Q_PROPERTY(bool isShort READ isShort NOTIFY changed)
  Q_PROPERTY(QString buyLabel READ buyLabel NOTIFY changed)
  // {code, months, link, title, line, open}
  Q_PROPERTY(QVariantList gifts READ gifts NOTIFY changed)

 public:
  explicit InvitePage(QObject* parent = nullptr);

  bool hasData() const { return data_.has_value(); }
  bool partnerOff() const;
  QString terms() const;
  QString site() const;
  QString shareText() const;
  QString levelTitle() const;
  QString levelLine() const;
  QString moneyTitle() const;
  QString moneyLine() const;
  QString giftLead() const;
  QVariantList options() const;
  QVariantList methods() const;
  qint64 chosenMethod() const;
  qint64 chosenMonths() const;
  qint64 price() const;
  qint64 balance() const;
  bool isShort() const { return price() - balance() >= 1; }
  QString buyLabel() const;
  QVariantList gifts() const;

  Q_INVOKABLE void load();
  QCoro::Task<> loadAsync();
  Q_INVOKABLE void choose(double months);
  Q_INVOKABLE void chooseMethod(double id);
  // The purchase through the model's shared one, after the question when
  // the balance covers the price.
  Q_INVOKABLE void gift();
  // After a payment's outcome: back to the column with fresh data.
  Q_INVOKABLE void done();
  Q_INVOKABLE QString giftText(const QVariantMap& gift) const;
  Q_INVOKABLE QString giftHint(const QVariantMap& gift) const;
  Q_INVOKABLE QString confirmTitle() const;
  Q_INVOKABLE QString confirmText() const;
  // Hands the text to the desktop's sharing (the clipboard here); shared(ok)
  // says whether it took it.
  Q_INVOKABLE void share(const QString& text);

  // Roubles that may carry a fraction: two decimals and a decimal comma.
  static QString money(double roubles);
  static QString monthsWord(qint64 months);
  static QString termsOf(const QJsonObject& ref);
  static QString levelTitleOf(const QJsonObject& ref);
  static QString levelLineOf(const QJsonObject& ref);
  // The buy button's words for a price and a balance.
  static QString buyLabelOf(qint64 price, qint64 balance);

 signals:
  void changed();
  // A code to show: fresh right after it was bought.
  void giftReady(const QVariantMap& gift, bool fresh);
  // A code bought from the balance: its dialog follows instead of the outcome view.
  void bought();
  void shared(bool ok);

 private:
  QVariant qmlLoadError() const;
  QVariant qmlGiftError() const;
  QJsonObject ref() const;
  QCoro::Task<> giftAsync();
  QCoro::Task<> shareAsync(QString text);

  AppModel* model_;
  std::optional<QJsonObject> data_;
  std::optional<QString> loadError_;
  std::optional<QString> giftError_;
  qint64 months_ = 0;
  qint64 method_ = 0;
};

}  // namespace kolv
