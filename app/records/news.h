// Service messages: the stored inbox with its seen marks, and the exchange
// with the service that fills it and delivers the marks.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "app/service/api.h"

namespace kolv {

class Clock;
class Store;

// One service message; every field is set once by from().
struct Message {
  qint64 id = 0;       // the service's number; higher is newer
  QString title;
  QString text;
  QString action;      // "section", "update", "url" or empty
  QString target;      // a shell target for "section", the address for "url"
  bool important = false;
  qint64 until = 0;    // end in Unix seconds; 0: no end
  bool seen = false;   // shown to the person

  // None unless an object with a whole-number id and text title and text;
  // the title and text cut to news::kTitleMax and news::kTextMax.
  static std::optional<Message> from(const QJsonValue& value);
  // The eight keys, in field order.
  QJsonObject toJson() const;
  bool alive(qint64 nowSeconds) const { return until == 0 || nowSeconds < until; }
  // What the cards read.
  QVariantMap toVariant() const;
};

// The stored inbox and marks. Every operation reads and writes the store at
// once; nothing is cached here.
class NewsState {
 public:
  static QCoro::Task<std::shared_ptr<NewsState>> open(Store& store, const Clock& clock);

  // Makes values another process wrote visible (see news.cpp).
  QCoro::Task<> reload();

  bool on() const;
  QCoro::Task<> setOn(bool on);
  std::optional<qint64> since() const;
  QCoro::Task<> setSince(qint64 latest);
  qint64 updateTold() const;
  QCoro::Task<> setUpdateTold(qint64 build);
  std::optional<QJsonObject> asker() const;
  QCoro::Task<> setAsker(QJsonObject asker);

  // The alive messages of the inbox, oldest first; unreadable: empty.
  QList<Message> inbox() const;
  // Keeps the last 10.
  QCoro::Task<> setInbox(QList<Message> messages);
  // The pending marks {"id", "what"}, oldest first; unreadable: empty.
  QList<QJsonObject> marks() const;
  // Stores the marks as they are, untrimmed.
  QCoro::Task<> setMarks(QList<QJsonObject> marks);
  // Appends a mark and keeps the last 20.
  QCoro::Task<> mark(qint64 id, QString what);
  // Marks that inbox message seen and adds "shown", once.
  QCoro::Task<> seen(qint64 id);
  // Removes that message from the inbox.
  QCoro::Task<> close(qint64 id);

  qint64 nowSeconds() const;

 private:
  NewsState(Store& store, const Clock& clock) : store_(store), clock_(clock) {}
  Store& store_;
  const Clock& clock_;
};

namespace news {

constexpr int kInboxSize = 10;
constexpr int kMarksKept = 20;
// A message's title and text are cut to these (plain::bounded).
constexpr qsizetype kTitleMax = 256;
constexpr qsizetype kTextMax = 4096;

// The notification id of a message: its number modulo one million, never
// negative, plus 1000.
int noticeId(qint64 messageId);

// One exchange: delivers the pending marks, takes the new messages into the
// inbox and shows each as a notification. Throws what the call throws; the
// marks it took are then put back before what came meanwhile.
QCoro::Task<QList<Message>> fetchNews(NewsState& state, Api::Caller call);

// The update notification, once per build; true when it was shown.
QCoro::Task<bool> tellUpdate(NewsState& state, qint64 build, QString version);

// The background news task of the phone platforms: never scheduled here.
void scheduleNews();

}  // namespace news

}  // namespace kolv
