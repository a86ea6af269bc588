// AppModel: the support protocol. One service path with three actions
// (list, new, reply); a reply's status word, when it is not "ok", becomes
// the message a page shows. The diagnostics report goes in a key of its
// own, never inside the person's text.
#include <QJsonValue>
#include <QPointer>

#include "app/model/model.h"

namespace kolv {

namespace {

const QString kSupportPath = QStringLiteral("/api/app/support");

}  // namespace

std::optional<QString> AppModel::supportProblem(const QJsonObject& reply) {
  // No status word at all, or "ok": the request went through.
  if (!reply.contains(QLatin1String("status"))) return std::nullopt;
  const QJsonValue status = reply.value("status");
  const QString word = status.isString() ? status.toString() : QString();
  if (word == QLatin1String("ok")) return std::nullopt;
  if (word == QLatin1String("topic")) return QStringLiteral("Выберите тему обращения.");
  if (word == QLatin1String("text")) {
    const auto whole = [&](const char* key, qint64 otherwise) {
      const QJsonValue v = reply.value(QLatin1String(key));
      return v.isDouble() ? static_cast<qint64>(v.toDouble()) : otherwise;
    };
    return QStringLiteral("Опишите вопрос: от %1 до %2 символов.")
        .arg(whole("text_min", 10))
        .arg(whole("text_max", 3000));
  }
  if (word == QLatin1String("report"))
    return QStringLiteral(
        "Отчёт диагностики получился слишком длинным. Отправьте сообщение без него.");
  if (word == QLatin1String("open_max"))
    return QStringLiteral(
        "У вас уже есть обращения, которые ждут ответа. Допишите в одно из них — так мы "
        "ответим быстрее.");
  if (word == QLatin1String("day_max"))
    return QStringLiteral("Сегодня вы уже отправили несколько обращений. Допишите в одно из них.");
  if (word == QLatin1String("slow"))
    return QStringLiteral(
        "Слишком много сообщений за сутки. Попробуйте завтра или напишите нам в Telegram.");
  return QStringLiteral("Не получилось. Попробуйте через минуту или напишите нам в Telegram.");
}

QCoro::Task<AppModel::Asked> AppModel::supportAsk(QJsonObject body) {
  Asked asked = co_await addonAsk(kSupportPath, std::move(body));
  if (!asked.reply) co_return asked;
  asked.error = supportProblem(*asked.reply);
  // Any reply shows the person the tickets and their answers, refused or not.
  supportSeen();
  co_return asked;
}

int AppModel::supportList(SupportAnswer answered) {
  return supportSend(QJsonObject{{"action", "list"}}, false, std::move(answered));
}

int AppModel::supportNew(const QString& topic, const QString& sub, const QString& text, bool report,
                         SupportAnswer answered) {
  return supportSend(QJsonObject{{"action", "new"}, {"topic", topic}, {"sub", sub}, {"text", text}},
                     report, std::move(answered));
}

int AppModel::supportReply(qint64 id, const QString& text, bool report, SupportAnswer answered) {
  return supportSend(QJsonObject{{"action", "reply"}, {"id", id}, {"text", text}}, report,
                     std::move(answered));
}

void AppModel::supportDrop(int ask) { supportDropped_.insert(ask); }

int AppModel::supportSend(QJsonObject body, bool report, SupportAnswer answered) {
  const int ask = ++supportAsks_;
  auto run = [](QPointer<AppModel> self, int ask, QJsonObject body, bool report,
                SupportAnswer answered) -> QCoro::Task<> {
    try {
      if (report) {
        const QString text = co_await self->diagnose();
        if (!self) co_return;
        body.insert(QStringLiteral("report"), text);
      }
      if (self->supportDropped_.remove(ask)) co_return;
      emit self->supportSending(ask);
      const Asked asked = co_await self->supportAsk(std::move(body));
      if (!self) co_return;
      const bool gone = self->supportDropped_.remove(ask);
      self->notify();
      // The reply goes on parsed: a list of thousands of tickets is never
      // made into script objects whole.
      if (!gone && answered) answered(ask, asked);
    } catch (const std::exception& e) {
      qCWarning(logModel).noquote() << "support: not asked:" << e.what();
      if (self && !self->supportDropped_.remove(ask) && answered)
        answered(ask, Asked{std::nullopt, QStringLiteral(
                                              "Не получилось. Попробуйте через минуту или напишите нам в Telegram.")});
    }
  };
  unawaited(run(QPointer<AppModel>(this), ask, std::move(body), report, std::move(answered)), "support");
  return ask;
}

}  // namespace kolv
