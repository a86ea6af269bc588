// AppModel: the requests that pages send to their own service paths, and the
// messages of their failures.
#include <QDebug>

#include "app/model/model.h"
#include "app/service/api.h"

namespace kolv {

QString AppModel::addonProblem(const ApiError& e) {
  if (e.kind == QLatin1String("network")) return QStringLiteral("Нет связи с сервером. Проверьте интернет.");
  if (e.kind == QLatin1String("slow")) return QStringLiteral("Слишком много попыток. Попробуйте через час.");
  const QString word = e.error();
  if (word == QLatin1String("method"))
    return QStringLiteral("Этот способ оплаты сейчас недоступен. Выберите другой.");
  if (word == QLatin1String("provider"))
    return QStringLiteral(
        "Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты.");
  if (word == QLatin1String("enough")) return QStringLiteral("Баланса уже хватает. Нажмите ещё раз.");
  if (word == QLatin1String("slots"))
    return QStringLiteral("Добавить устройства к этой подписке сейчас нельзя.");
  if (word == QLatin1String("not_owned")) return QStringLiteral("Этой подписки нет в вашем аккаунте.");
  if (word == QLatin1String("email")) return QStringLiteral("Проверьте адрес почты.");
  return QStringLiteral("Не получилось. Попробуйте через минуту или напишите в поддержку.");
}

QCoro::Task<AppModel::Asked> AppModel::addonAsk(QString path, QJsonObject body) {
  addonError.reset();
  Asked asked;
  std::optional<ApiError> failure;
  try {
    asked.reply = co_await api->call(path, body, 40);
  } catch (const ApiError& e) {
    failure = e;
  }
  if (!failure) co_return asked;
  qDebug().noquote() << "addons:" << path << "failed:" << failure->text();
  if (failure->kind == QLatin1String("auth")) {
    co_await expired();
    notify();
    co_return asked;
  }
  asked.error = addonProblem(*failure);
  addonError = asked.error;
  co_return asked;
}

}  // namespace kolv
