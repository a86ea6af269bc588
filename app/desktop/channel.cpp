/*
 * Passes calls between two ends of a named channel inside one process, as coroutines. Constructor
 * and destructor keep a static table of open channels, which find() reads. call() checks the
 * argument, waits a turn, runs the handler of the opposite end, checks its answer and waits
 * another turn; after each of those turns it tests that the channel still exists. send() takes the
 * same path and drops any ChannelError.
 */
#include "app/desktop/channel.h"
#include "app/service/task.h"
#include "app/service/log.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <qcoro/qcorotimer.h>

#include <chrono>

namespace kolv {

namespace {

// Open channels by name, newest last.
QHash<QString, QList<Channel*>>& open() {
  static QHash<QString, QList<Channel*>> channels;
  return channels;
}

// Suspends until a later turn of the event loop.
QCoro::Task<> nextTurn() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

ChannelError closed(const QString& name) {
  return ChannelError(QStringLiteral("the channel %1 is closed").arg(name));
}

}  // namespace

Channel::Channel(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  open()[name_].append(this);
}

Channel::~Channel() {
  auto it = open().find(name_);
  if (it != open().end()) {
    // Removal works anywhere in the list, so when the newest channel closes, find() gives the one
    // opened before it.
    it->removeAll(this);
    if (it->isEmpty()) open().erase(it);
  }
}

Channel* Channel::find(const QString& name) {
  const auto it = open().constFind(name);
  return it == open().cend() || it->isEmpty() ? nullptr : it->last();
}

bool Channel::isValue(const QVariant& value) {
  if (!value.isValid()) return true;
  switch (value.typeId()) {
    case QMetaType::Nullptr:
    case QMetaType::Bool:
    case QMetaType::QString:
      return true;
    case QMetaType::QVariantMap: {
      const QVariantMap map = value.toMap();
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Maps are one level deep: a bool, null or nested map inside refuses the whole map, while
        // an empty map passes.
        if (it.value().typeId() != QMetaType::QString) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

ChannelError Channel::notImplemented() { return ChannelError(QStringLiteral("not implemented")); }

void Channel::setHandler(End end, Handler h) { handler(end) = std::move(h); }

bool Channel::hasHandler(End end) const {
  return static_cast<bool>(end == End::host ? host_ : app_);
}

QCoro::Task<QVariant> Channel::call(End from, QString method, QVariant argument) {
  if (!isValue(argument)) throw ChannelError(QStringLiteral("not a channel value"));
  // A null pointer variant is valid to Qt, so it is turned into the invalid one and handlers see a
  // single form of null.
  if (argument.typeId() == QMetaType::Nullptr) argument = QVariant();
  // Copied now, because the error after a wait needs the name when the channel itself is gone.
  const QString name = name_;
  QPointer<Channel> self(this);
  co_await nextTurn();
  if (!self) throw closed(name);
  // A copy: the handler may be replaced while it runs.
  Handler h = self->handler(from == End::host ? End::app : End::host);
  if (!h) throw ChannelError(QStringLiteral("no handler"));
  QVariant answer;
  try {
    answer = co_await h(method, argument);
  } catch (const ChannelError&) {
    throw;
  } catch (const std::exception& e) {
    throw ChannelError(QString::fromUtf8(e.what()));
  }
  if (!isValue(answer)) throw ChannelError(QStringLiteral("not a channel value"));
  co_await nextTurn();
  // The handler has already run here, so its effects stand even though the caller gets a failure.
  if (!self) throw closed(name);
  co_return answer;
}

void Channel::send(End from, QString method, QVariant argument) {
  // Captures nothing: parameters are kept in the coroutine's frame, while captures would end with
  // the lambda when send() returns.
  auto task = [](Channel* self, End from, QString method, QVariant argument) -> QCoro::Task<> {
    try {
      co_await self->call(from, std::move(method), std::move(argument));
    } catch (const ChannelError&) {
      // Nobody waits for this answer.
    }
  };
  unawaited(task(this, from, std::move(method), std::move(argument)), logDesktop(), "channel");
}

}  // namespace kolv
