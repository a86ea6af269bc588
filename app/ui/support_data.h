// The support pages' data as they hold it: the last reply with the tickets
// stays parsed in C++; the tickets, and the messages of the thread a page
// shows, are row models over it, and a page's script sees only the small
// part it reads (the reply without its tickets, the shown ticket with only
// its last message). A page's requests go through it; those still waiting
// for their report when it goes are never sent.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/reply_rows.h"

namespace kolv {

class AppModel;

class SupportData : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The reply without its "tickets" (null before the first).
  Q_PROPERTY(QVariant info READ info NOTIFY changed)
  // Its tickets that are objects.
  Q_PROPERTY(kolv::ReplyRows* tickets READ tickets CONSTANT)
  // The ticket of the thread shown, by its number (none until set).
  Q_PROPERTY(int number READ number WRITE setNumber NOTIFY changed)
  // That ticket's fields, of its messages only the last that is an object
  // (null while the list has no ticket of that number).
  Q_PROPERTY(QVariant ticket READ ticket NOTIFY changed)
  // All of that ticket's messages that are objects.
  Q_PROPERTY(kolv::ReplyRows* messages READ messages CONSTANT)
  // Only a reply with a list of tickets replaces the data: a thread keeps
  // its messages when a reply to it has none.
  Q_PROPERTY(bool listsOnly MEMBER listsOnly_ NOTIFY changed)

 public:
  explicit SupportData(QObject* parent = nullptr);
  ~SupportData() override;

  QVariant info() const { return info_; }
  ReplyRows* tickets() { return &tickets_; }
  int number() const { return number_; }
  void setNumber(int number);
  QVariant ticket() const { return ticket_; }
  ReplyRows* messages() { return &messages_; }

  // The requests; answered(ask, replied, message) follows each, after the
  // data took its reply.
  Q_INVOKABLE int list();
  Q_INVOKABLE int create(const QString& topic, const QString& sub, const QString& text, bool report);
  Q_INVOKABLE int reply(qint64 id, const QString& text, bool report);
  // Another page's data as it stands, shared.
  Q_INVOKABLE void follow(kolv::SupportData* other);

  // A reply: the data follows it (a thread's, only one with tickets);
  // whether it did.
  bool take(const QJsonObject& reply);

 signals:
  void changed();
  // replied: the service answered; taken: the data follows its reply;
  // message: what the page says, or null.
  void answered(int ask, bool replied, bool taken, const QVariant& message);

 private:
  int asked(int ask);
  void show();

  // The model the asks still waiting went to.
  QPointer<AppModel> model_;
  QSet<int> waiting_;
  bool has_ = false;
  QJsonObject reply_;
  QVariant info_ = QVariant::fromValue(nullptr);
  ReplyRows tickets_;
  int number_ = 0;
  bool thread_ = false;
  QVariant ticket_ = QVariant::fromValue(nullptr);
  ReplyRows messages_;
  bool listsOnly_ = false;
};

}  // namespace kolv
