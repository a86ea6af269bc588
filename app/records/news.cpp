// Service messages: the stored inbox, the pending seen marks and the exchange
// with the service.
#include "app/records/news.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QVariantMap>

#include <cmath>

#include "app/service/clock.h"
#include "app/service/notices.h"
#include "app/service/plain_text.h"
#include "app/service/store.h"

namespace kolv {

namespace {

const QString kOn = QStringLiteral("news_on");
const QString kSince = QStringLiteral("news_since");
const QString kTold = QStringLiteral("update_told");
const QString kAsker = QStringLiteral("news_asker");
const QString kInbox = QStringLiteral("news_inbox");
const QString kMarks = QStringLiteral("news_marks");

// A JSON number without a fraction that fits a 64-bit integer.
std::optional<qint64> whole(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(d);
}

std::optional<qint64> decimal(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  bool ok = false;
  const qint64 n = text->toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

QString compact(const QJsonValue& v) {
  const QJsonDocument doc = v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
  return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// The stored list under key; none when it is missing or not a list.
std::optional<QJsonArray> storedList(const Store& store, const QString& key) {
  const auto text = store.text(key);
  if (!text) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  return doc.array();
}

QJsonArray jsonOf(const QList<QJsonObject>& marks) {
  QJsonArray out;
  for (const QJsonObject& m : marks) out.append(m);
  return out;
}

}  // namespace

// --- Message ------------------------------------------------------------------

std::optional<Message> Message::from(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto id = whole(o.value("id"));
  if (!id || !o.value("title").isString() || !o.value("text").isString()) return std::nullopt;
  Message m;
  m.id = *id;
  // Kept, stored and shown within bounds: a card or a notification shows
  // no more, and the store holds ten of them.
  m.title = plain::bounded(o.value("title").toString(), news::kTitleMax);
  m.text = plain::bounded(o.value("text").toString(), news::kTextMax);
  m.action = o.value("action").isString() ? o.value("action").toString() : QString();
  m.target = o.value("target").isString() ? o.value("target").toString() : QString();
  m.important = o.value("important") == QJsonValue(true);
  m.until = whole(o.value("until")).value_or(0);
  m.seen = o.value("seen") == QJsonValue(true);
  return m;
}

QJsonObject Message::toJson() const {
  QJsonObject o;
  // QJsonObject sorts its keys; the stored text is written in field order.
  o.insert("id", id);
  o.insert("title", title);
  o.insert("text", text);
  o.insert("action", action);
  o.insert("target", target);
  o.insert("important", important);
  o.insert("until", until);
  o.insert("seen", seen);
  return o;
}

QVariantMap Message::toVariant() const {
  return {{"id", id},         {"title", title},         {"text", text},
          {"action", action}, {"target", target},       {"important", important},
          {"until", until},   {"seen", seen}};
}

namespace {

// The inbox as stored text, each message's keys in field order.
QString inboxText(const QList<Message>& messages) {
  QStringList items;
  for (const Message& m : messages) {
    const QJsonObject o = m.toJson();
    QStringList members;
    for (const char* key : {"id", "title", "text", "action", "target", "important", "until", "seen"}) {
      const QString k = QString::fromLatin1(key);
      const QString value = QString::fromUtf8(
          QJsonDocument(QJsonArray{o.value(k)}).toJson(QJsonDocument::Compact));
      // "[value]" without its brackets.
      members << QStringLiteral("\"%1\":%2").arg(k, value.mid(1, value.size() - 2));
    }
    items << "{" + members.join(',') + "}";
  }
  return "[" + items.join(',') + "]";
}

}  // namespace

// --- NewsState ------------------------------------------------------------------

QCoro::Task<std::shared_ptr<NewsState>> NewsState::open(Store& store, const Clock& clock) {
  co_return std::shared_ptr<NewsState>(new NewsState(store, clock));
}

// The store in memory is never older than its key file: this program is the
// file's one writer (one instance per person, and the background task of the
// phone platforms never runs here). Reading the file back would undo writes
// of other topics that are still on their way to disk, so nothing is read.
QCoro::Task<> NewsState::reload() { co_return; }

bool NewsState::on() const { return store_.text(kOn) != QStringLiteral("0"); }

QCoro::Task<> NewsState::setOn(bool on) {
  co_await store_.setText(kOn, on ? QStringLiteral("1") : QStringLiteral("0"));
}

std::optional<qint64> NewsState::since() const { return decimal(store_.text(kSince)); }

qint64 NewsState::updateTold() const { return decimal(store_.text(kTold)).value_or(0); }

QCoro::Task<> NewsState::setSince(qint64 latest) {
  co_await store_.setText(kSince, QString::number(latest));
}

QCoro::Task<> NewsState::setUpdateTold(qint64 build) {
  co_await store_.setText(kTold, QString::number(build));
}

std::optional<QJsonObject> NewsState::asker() const {
  const auto text = store_.text(kAsker);
  if (!text) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
  if (!doc.isObject()) return std::nullopt;
  return doc.object();
}

QCoro::Task<> NewsState::setAsker(QJsonObject asker) {
  co_await store_.setText(kAsker, compact(asker));
}

qint64 NewsState::nowSeconds() const { return clock_.nowMs() / 1000; }

QList<Message> NewsState::inbox() const {
  const auto list = storedList(store_, kInbox);
  if (!list) return {};
  const qint64 now = nowSeconds();
  QList<Message> out;
  for (const QJsonValue& item : *list) {
    auto m = Message::from(item);
    if (m && m->alive(now)) out << *m;
  }
  return out;
}

QCoro::Task<> NewsState::setInbox(QList<Message> messages) {
  if (messages.size() > news::kInboxSize) messages = messages.mid(messages.size() - news::kInboxSize);
  co_await store_.setText(kInbox, inboxText(messages));
}

QList<QJsonObject> NewsState::marks() const {
  const auto list = storedList(store_, kMarks);
  if (!list) return {};
  QList<QJsonObject> out;
  for (const QJsonValue& item : *list)
    if (item.isObject()) out << item.toObject();
  return out;
}

QCoro::Task<> NewsState::setMarks(QList<QJsonObject> marks) {
  co_await store_.setText(kMarks, compact(jsonOf(marks)));
}

QCoro::Task<> NewsState::mark(qint64 id, QString what) {
  QList<QJsonObject> all = marks();
  all << QJsonObject{{"id", id}, {"what", what}};
  if (all.size() > news::kMarksKept) all = all.mid(all.size() - news::kMarksKept);
  co_await setMarks(std::move(all));
}

QCoro::Task<> NewsState::seen(qint64 id) {
  QList<Message> messages = inbox();
  bool changed = false;
  for (Message& m : messages) {
    if (m.id != id || m.seen) continue;
    m.seen = true;
    changed = true;
    break;
  }
  if (!changed) co_return;
  co_await setInbox(std::move(messages));
  co_await mark(id, QStringLiteral("shown"));
}

QCoro::Task<> NewsState::close(qint64 id) {
  QList<Message> messages = inbox();
  messages.removeIf([id](const Message& m) { return m.id == id; });
  co_await setInbox(std::move(messages));
}

// --- the exchange -----------------------------------------------------------------

namespace news {

int noticeId(qint64 messageId) {
  qint64 rest = messageId % 1'000'000;
  if (rest < 0) rest += 1'000'000;
  return static_cast<int>(rest) + 1000;
}

QCoro::Task<QList<Message>> fetchNews(NewsState& state, Api::Caller call) {
  co_await state.reload();
  const QList<QJsonObject> taken = state.marks();
  if (!taken.isEmpty()) co_await state.setMarks({});

  QJsonObject body;
  const auto since = state.since();
  body.insert("since", since ? QJsonValue(*since) : QJsonValue(QJsonValue::Null));
  body.insert("news", state.on());
  if (!taken.isEmpty()) body.insert("marks", jsonOf(taken));

  QJsonObject reply;
  std::exception_ptr failure;
  try {
    reply = co_await call(QStringLiteral("/api/app/messages"), body, 12);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await state.reload();
    if (!taken.isEmpty()) co_await state.setMarks(taken + state.marks());
    std::rethrow_exception(failure);
  }

  co_await state.reload();
  QList<Message> came;
  for (const QJsonValue& item : reply.value("messages").toArray())
    if (auto m = Message::from(item)) came << *m;
  const qint64 above = state.since().value_or(-1);
  const qint64 now = state.nowSeconds();
  QList<Message> fresh;
  for (const Message& m : came)
    if (m.id > above && m.alive(now)) fresh << m;
  if (const auto latest = whole(reply.value("latest"))) co_await state.setSince(*latest);

  if (!fresh.isEmpty()) {
    QList<Message> inbox = state.inbox();
    inbox += fresh;
    co_await state.setInbox(std::move(inbox));
    // Only what the inbox kept is announced: a tap on anything older would
    // find no message, and a long backlog must not flood the desktop.
    QSet<qint64> kept;
    for (const Message& m : state.inbox()) kept.insert(m.id);
    for (const Message& m : fresh) {
      if (!kept.contains(m.id)) continue;
      const bool shown = co_await Notices::show(noticeId(m.id), m.title, m.text,
                                                QStringLiteral("m:") + QString::number(m.id));
      if (shown) co_await state.seen(m.id);
    }
  }
  co_return fresh;
}

QCoro::Task<bool> tellUpdate(NewsState& state, qint64 build, QString version) {
  co_await state.reload();
  if (state.updateTold() >= build) co_return false;
  // Stored before showing: a show that fails is not tried again for this build.
  co_await state.setUpdateTold(build);
  co_return co_await Notices::show(1, QStringLiteral("Доступна версия ") + version,
                                   QStringLiteral("Откройте KOLV, чтобы обновить приложение."),
                                   QStringLiteral("update"));
}

void scheduleNews() {}

}  // namespace news

}  // namespace kolv
