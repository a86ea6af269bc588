/*
 * Turns one request for the balance page into row models and a small map for the script. load()
 * counts itself in running_ and starts run(), which awaits the reply, takes the count back and
 * emits answered with data or an error. take() hands the reply's arrays to the models, and head()
 * picks out the values the script reads. Loads may overlap; the lists then follow the accepted
 * reply handled last.
 */
#include "app/ui/balance_page.h"
#include "app/service/log.h"
#include "app/service/task.h"

#include <QJsonArray>
#include <QPointer>

#include "app/model/model.h"

namespace kolv {

namespace {

const QStringList kRowFields{"ts", "kind", "note", "amount", "title", "status", "status_text"};

QJsonArray listIn(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isArray() ? v.toArray() : QJsonArray();
}

QJsonObject upcomingOf(const QJsonObject& reply) {
  const QJsonValue v = reply.value(QLatin1String("upcoming"));
  return v.isObject() ? v.toObject() : QJsonObject();
}

// The first n entries of the list that keep takes.
template <typename Keep>
QVariantList firstOf(const QJsonArray& list, int n, Keep keep) {
  QVariantList out;
  // Rejected entries do not use up n: with n = 2, the list 5, "x", 7, 9 filtered for numbers gives
  // 5 and 7. An n of zero or less gives an empty list.
  for (qsizetype i = 0; i < list.size() && out.size() < n; ++i)
    if (keep(list.at(i))) out << list.at(i).toVariant();
  return out;
}

}  // namespace

// Runs on its own: nothing awaits it, so it ends every way itself.
QCoro::Task<> BalancePage::run(QPointer<BalancePage> self, QJsonObject body) {
  AppModel::Asked answer;
  try {
    answer = co_await AppModel::instance()->addonAsk(QStringLiteral("/api/app/balance"), body);
  } catch (const std::exception& e) {
    qCWarning(logUi).noquote() << "balance: not asked:" << e.what();
    answer.error = QStringLiteral("Не получилось. Попробуйте через минуту или напишите в поддержку.");
  }
  // The page can be destroyed during the await; the QPointer is then null and no member may be
  // touched.
  if (!self) co_return;
  --self->running_;
  emit self->runningChanged();
  if (answer.reply && BalancePage::fresh(*answer.reply)) {
    const QVariantMap data = self->take(*answer.reply);
    emit self->answered(data, QVariant::fromValue(nullptr));
    co_return;
  }
  // A reply without the page's data (a refusal) keeps what was shown.
  QVariant error = QVariant::fromValue(nullptr);
  if (answer.reply)
    error = QStringLiteral("Не получилось. Попробуйте через минуту или напишите в поддержку.");
  else if (answer.error)
    error = *answer.error;
  emit self->answered(QVariant::fromValue(nullptr), error);
}

BalancePage::BalancePage(QObject* parent)
    : QObject(parent),
      renewals_({}, true),
      soon_({}, true),
      operations_(kRowFields, true),
      payments_(kRowFields, true) {}

void BalancePage::setChoices(int n) {
  if (n == choices_) return;
  // Applies from the next take(); presets and methods already answered are not cut again.
  choices_ = n;
  emit choicesChanged();
}

void BalancePage::load(int n) {
  // Counted before run() starts: a coroutine can finish without suspending, and its decrement must
  // find this increment.
  ++running_;
  emit runningChanged();
  unawaited(run(this, QJsonObject{{"action", "info"}, {"n", n}}), logUi(), "balance");
}

bool BalancePage::fresh(const QJsonObject& reply) {
  // One of these is enough, even an empty history array; a reply with only orders or upcoming does
  // not count.
  return reply.value(QLatin1String("balance")).isDouble() || reply.value(QLatin1String("history")).isArray() ||
         reply.value(QLatin1String("methods")).isArray();
}

QVariantMap BalancePage::head(const QJsonObject& reply, int choices) {
  QVariantMap out;
  for (const char* key : {"balance", "min", "max", "more"})
    if (reply.contains(QLatin1String(key))) out.insert(QLatin1String(key), reply.value(QLatin1String(key)).toVariant());
  if (reply.value(QLatin1String("presets")).isArray())
    out.insert("presets", firstOf(listIn(reply, "presets"), choices, [](const QJsonValue& p) { return p.isDouble(); }));
  if (reply.value(QLatin1String("methods")).isArray())
    out.insert("methods", firstOf(listIn(reply, "methods"), choices,
                                  [](const QJsonValue& m) { return m.isObject() || m.isArray(); }));
  if (reply.value(QLatin1String("upcoming")).isObject()) {
    const QJsonObject upcoming = upcomingOf(reply);
    QVariantMap part;
    if (upcoming.contains(QLatin1String("need"))) part.insert("need", upcoming.value(QLatin1String("need")).toVariant());
    out.insert("upcoming", part);
  }
  return out;
}

QVariantMap BalancePage::take(const QJsonObject& reply) {
  // All four models are handed a list: a missing or mistyped key comes out of listIn() as an empty
  // array, not as a skipped update.
  const QJsonObject upcoming = upcomingOf(reply);
  renewals_.setList(listIn(upcoming, "rows"));
  soon_.setList(listIn(upcoming, "soon"));
  operations_.setList(listIn(reply, "history"));
  payments_.setList(listIn(reply, "orders"));
  return head(reply, choices_);
}

}  // namespace kolv
