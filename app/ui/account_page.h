// The account page and its flows as the screens hold them: each page or
// dialog makes one of these objects, which lives exactly as long as it is
// shown. Every call to /api/app/account goes through AppModel::accountCall;
// a reply that comes after its object is gone is dropped with it.
#pragma once

#include <qcoro/qcorotask.h>

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/service/clock.h"

namespace kolv {

class AppModel;

// The account's passkeys as rows a view makes as it shows them, each
// {id, name, line}: a row's subtitle is made only for the rows in view, so
// thousands of keys cost what a screenful does.
class KeyRows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum { EntryRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;

  int count() const { return int(keys_.size()); }
  // The account's "passkeys"; its objects are the rows. The same list again
  // tells the views nothing.
  void setList(const QJsonArray& list);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  QJsonArray list_;
  std::vector<QJsonObject> keys_;
};

// The page "Аккаунт": the account object of the last reply, the load error,
// the message at the top and the busy flag of a running action.
class AccountPage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant account READ qmlAccount NOTIFY changed)
  Q_PROPERTY(QVariant loadError READ qmlLoadError NOTIFY changed)
  Q_PROPERTY(QVariant message READ qmlMessage NOTIFY changed)
  Q_PROPERTY(bool good READ good NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // The passkeys to list, rows of {id, name, line}; the account object
  // leaves them out.
  Q_PROPERTY(kolv::KeyRows* passkeys READ passkeys CONSTANT)

 public:
  explicit AccountPage(QObject* parent = nullptr);
  ~AccountPage() override;

  const std::optional<QJsonObject>& account() const { return account_; }
  const std::optional<QString>& message() const { return message_; }
  bool good() const { return good_; }
  bool busy() const { return busy_; }
  KeyRows* passkeys() { return &keys_; }

  // "info"; a failure shows only while there is no account object.
  Q_INVOKABLE void load();
  QCoro::Task<> loadAsync();
  // An action with its messages by status word; the reply, or none.
  QCoro::Task<std::optional<QJsonObject>> ask(QJsonObject body, QHash<QString, QString> messages);
  Q_INVOKABLE void show(const QString& text, bool ok = true);

  // The page's actions, each after the question the screen asked.
  Q_INVOKABLE void logoutOthers();
  Q_INVOKABLE void deleteKey(const QVariant& id);
  // "twofa_start"; setupReady(secret, uri) when the set-up page may open.
  Q_INVOKABLE void twofaOn();
  // The set-up page closed: with the recovery codes it switched on.
  Q_INVOKABLE void twofaSetUp(const QStringList& codes);
  Q_INVOKABLE void twofaOff(const QString& code);
  // codesReady(codes, false) whenever the reply carries codes.
  Q_INVOKABLE void twofaCodes(const QString& code);
  // The e-mail page closed with "ok" or "merged".
  Q_INVOKABLE void emailLinked(const QString& word);
  // "tg_start"; telegramReady(token, code, bot) when the dialog may open.
  Q_INVOKABLE void linkTelegram();
  // The Telegram dialog ended with a status word.
  Q_INVOKABLE void telegramDone(const QString& word);

  // The passkey subtitle: "добавлен DATE · вход DATE", parts that are known.
  static QString keyLine(const QJsonObject& key);
  static QString telegramMessage(const QString& word, const std::optional<QString>& error);

 signals:
  void changed();
  void setupReady(const QString& secret, const QString& uri);
  // Recovery codes to show once; fresh right after switching on.
  void codesReady(const QStringList& codes, bool fresh);
  void telegramReady(const QString& token, const QString& code, const QString& bot);

 private:
  QVariant qmlAccount() const;
  QVariant qmlLoadError() const;
  QVariant qmlMessage() const;
  QCoro::Task<> twofaOnAsync();
  QCoro::Task<> twofaCodesAsync(QString code);
  QCoro::Task<> linkTelegramAsync();
  // After a change that the rest of the app should see: the page's data and
  // the model's account data again, neither waited for.
  void reloadAll();
  // The account object of a reply, its passkeys' rows with it.
  void take(const QJsonObject& reply);

  AppModel* model_;
  std::optional<QJsonObject> account_;
  KeyRows keys_;
  std::optional<QString> loadError_;
  std::optional<QString> message_;
  bool good_ = false;
  bool busy_ = false;
};

// The two-factor set-up page: the first code switches protection on.
class TwofaSetup : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QVariant error READ qmlError NOTIFY changed)
 public:
  explicit TwofaSetup(QObject* parent = nullptr);
  bool busy() const { return busy_; }
  Q_INVOKABLE void enable(const QString& code);
  // Hands the key URI to the desktop; the page says so when nothing took it.
  Q_INVOKABLE void open(const QString& uri);
  // The key as the clipboard gets it: without blanks.
  Q_INVOKABLE static QString bareKey(const QString& key);

 signals:
  void changed();
  // Switched on: the page closes with these.
  void enabled(const QStringList& codes);

 private:
  QVariant qmlError() const;
  QCoro::Task<> enableAsync(QString code);
  QCoro::Task<> openAsync(QString uri);
  AppModel* model_;
  bool busy_ = false;
  std::optional<QString> error_;
};

// The e-mail link page: a letter with a code, then the code.
class EmailLink : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool sent READ sent NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QVariant error READ qmlError NOTIFY changed)
 public:
  explicit EmailLink(QObject* parent = nullptr);
  bool sent() const { return sent_; }
  bool busy() const { return busy_; }
  Q_INVOKABLE void send(const QString& address);
  Q_INVOKABLE void confirm(const QString& address, const QString& code);
  // "Другая почта": the address may be edited and sent again.
  Q_INVOKABLE void other();
  static QString codeProblem(const QString& word, const std::optional<QString>& error);

 signals:
  void changed();
  // Linked: the page closes with "ok" or "merged".
  void linked(const QString& word);

 private:
  QVariant qmlError() const;
  QCoro::Task<> sendAsync(QString address);
  QCoro::Task<> confirmAsync(QString address, QString code);
  AppModel* model_;
  bool sent_ = false;
  bool busy_ = false;
  std::optional<QString> error_;
};

// The Telegram link dialog: "tg_poll" every 2 seconds, at most one at a time,
// until the service gives a word other than "wait" or the dialog closes. A
// reply that comes after that changes nothing.
class TelegramLink : public QObject {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit TelegramLink(QObject* parent = nullptr);
  ~TelegramLink() override;
  // A poll waits for its answer.
  bool polling() const { return polling_; }
  // Starts polling for the token (the first poll 2 seconds from now).
  Q_INVOKABLE void start(const QString& token);
  Q_INVOKABLE void stop();
  // One poll, as each tick runs it.
  QCoro::Task<> poll();
  static constexpr std::chrono::seconds kPeriod{2};

 signals:
  // A status word other than "wait": the dialog closes with it.
  void finished(const QString& word);

 private:
  AppModel* model_;
  QString token_;
  std::unique_ptr<Timer> tick_;
  // Each start and stop ends the polls before it.
  quint64 run_ = 0;
  bool polling_ = false;
};

}  // namespace kolv
