/*
 * Sends the support requests through the model and keeps the last accepted reply as the source of
 * everything shown. A request's callback takes its number out of waiting_, offers the reply to
 * take() and then emits answered. take() and setNumber() both run show(), which picks the ticket
 * and its messages out of reply_ afresh, before they emit changed.
 */
#include "app/ui/support_data.h"

#include <QJsonArray>
#include <QPointer>

#include <cmath>

#include "app/model/model.h"

namespace kolv {

namespace {

// A ticket's number as the pages compare it, as a script's Number() reads
// its "id": a number, a text of one, true or false, null as 0.
double numberOf(const QJsonValue& id) {
  if (id.isDouble()) return id.toDouble();
  if (id.isBool()) return id.toBool() ? 1 : 0;
  if (id.isNull()) return 0;
  if (id.isString()) {
    const QString text = id.toString().trimmed();
    if (text.isEmpty()) return 0;
    bool ok = false;
    const double n = text.toDouble(&ok);
    // NaN equals nothing, so a ticket with such an id is never the one shown.
    return ok ? n : std::nan("");
  }
  return std::nan("");
}

}  // namespace

SupportData::SupportData(QObject* parent) : QObject(parent) {}

SupportData::~SupportData() {
  // model_ is a weak pointer: if the model went first, there is nothing left to drop from.
  if (model_)
    for (int ask : std::as_const(waiting_)) model_->supportDrop(ask);
}

int SupportData::asked(int ask) {
  model_ = AppModel::instance();
  waiting_.insert(ask);
  return ask;
}

namespace {

AppModel::SupportAnswer answerTo(SupportData* data, QSet<int>* waiting) {
  // waiting points into the SupportData, so it is touched only once self has proved to be alive.
  return [self = QPointer<SupportData>(data), waiting](int ask, const AppModel::Asked& asked) {
    if (!self) return;
    waiting->remove(ask);
    const bool taken = asked.reply && self->take(*asked.reply);
    emit self->answered(ask, asked.reply.has_value(), taken,
                        asked.error ? QVariant(*asked.error) : QVariant::fromValue(nullptr));
  };
}

}  // namespace

int SupportData::list() {
  // Here and in the two requests below, 0 is returned when there is no model and nothing was
  // asked.
  AppModel* model = AppModel::instance();
  return model ? asked(model->supportList(answerTo(this, &waiting_))) : 0;
}

int SupportData::create(const QString& topic, const QString& sub, const QString& text, bool report) {
  AppModel* model = AppModel::instance();
  return model ? asked(model->supportNew(topic, sub, text, report, answerTo(this, &waiting_))) : 0;
}

int SupportData::reply(qint64 id, const QString& text, bool report) {
  AppModel* model = AppModel::instance();
  return model ? asked(model->supportReply(id, text, report, answerTo(this, &waiting_))) : 0;
}

void SupportData::follow(SupportData* other) {
  // A page with no reply yet is skipped, so following it wipes nothing here. The reply still has
  // to pass this object's own listsOnly_.
  if (other && other != this && other->has_) take(other->reply_);
}

bool SupportData::take(const QJsonObject& reply) {
  const QJsonValue list = reply.value(QLatin1String("tickets"));
  // Refused before any member is touched, so a false leaves the data as it was.
  if (listsOnly_ && !list.isArray()) return false;
  has_ = true;
  reply_ = reply;
  QJsonObject head = reply;
  head.remove(QLatin1String("tickets"));
  info_ = head.toVariantMap();
  tickets_.setList(list.isArray() ? list.toArray() : QJsonArray());
  show();
  emit changed();
  return true;
}

void SupportData::setNumber(int number) {
  // thread_ tells a number never set from a real 0; without it a first setNumber(0) would return
  // here.
  if (number == number_ && thread_) return;
  number_ = number;
  thread_ = true;
  show();
  emit changed();
}

void SupportData::show() {
  ticket_ = QVariant::fromValue(nullptr);
  QJsonArray messages;
  if (thread_) {
    for (const QJsonValue& entry : reply_.value(QLatin1String("tickets")).toArray()) {
      if (!entry.isObject() || numberOf(entry.toObject().value(QLatin1String("id"))) != number_) continue;
      QJsonObject lines = entry.toObject();
      const QJsonValue msgs = lines.value(QLatin1String("msgs"));
      // The row model is handed the whole list, the script only the last object: of [{a}, {b}, 5],
      // messages keeps all three and "msgs" becomes [{b}]. With no object in the list the ticket
      // has no "msgs" at all.
      if (msgs.isArray()) {
        messages = msgs.toArray();
        lines.remove(QLatin1String("msgs"));
        for (qsizetype i = messages.size(); i-- > 0;)
          if (messages.at(i).isObject()) {
            lines.insert(QLatin1String("msgs"), QJsonArray{messages.at(i)});
            break;
          }
      }
      ticket_ = lines.toVariantMap();
      break;
    }
  }
  // Also reached with no thread or no matching ticket, which empties the rows.
  messages_.setList(messages);
}

}  // namespace kolv
