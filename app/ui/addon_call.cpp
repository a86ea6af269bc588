/*
 * Each request is counted, runs as a coroutine that its caller does not wait for, and ends in a
 * signal carrying the caller's tag. The count goes up before the coroutine starts and down once
 * the model has replied, just before the signal, so a handler already sees this request as
 * finished. Several requests may run at once; the tag tells their answers apart.
 */
#include "app/ui/addon_call.h"

#include <QJsonObject>
#include <QPointer>

#include "app/model/model.h"

namespace kolv {

namespace {

QVariant orNull(const std::optional<QString>& text) {
  // An invalid QVariant would reach QML as undefined; this one arrives as null.
  return text ? QVariant(*text) : QVariant::fromValue(nullptr);
}

QCoro::Task<> askTask(QPointer<AddonCall> self, QString tag, QString path, QJsonObject body) {
  AppModel* model = AppModel::instance();
  const AppModel::Asked answer = co_await model->addonAsk(path, body);
  // The object may be destroyed during the wait, which clears the QPointer, so nothing of self may
  // be touched before this check.
  if (!self) co_return;
  self->ended();
  emit self->answered(tag,
                      answer.reply ? QVariant(answer.reply->toVariantMap()) : QVariant::fromValue(nullptr),
                      orNull(answer.error));
}

QCoro::Task<> buyTask(QPointer<AddonCall> self, QString tag, QString path, QJsonObject body,
                      QString what, qint64 method, QString payAction) {
  AppModel* model = AppModel::instance();
  const AppModel::AddonBought outcome = co_await model->addonBuy(path, body, what, method, payAction);
  if (!self) co_return;
  self->ended();
  emit self->bought(tag, orNull(outcome.result), orNull(outcome.error));
}

QCoro::Task<> payTask(QPointer<AddonCall> self, QString tag, QJsonObject body) {
  AppModel* model = AppModel::instance();
  const AppModel::AddonBought outcome = co_await model->addonPay(body);
  if (!self) co_return;
  self->ended();
  emit self->bought(tag, orNull(outcome.result), orNull(outcome.error));
}

}  // namespace

void AddonCall::started() {
  ++running_;
  emit runningChanged();
}

void AddonCall::ended() {
  --running_;
  emit runningChanged();
}

void AddonCall::ask(const QString& tag, const QString& path, const QVariantMap& body) {
  started();
  AppModel::unawaited(askTask(this, tag, path, QJsonObject::fromVariantMap(body)), "addonAsk");
}

void AddonCall::buy(const QString& tag, const QString& path, const QVariantMap& body,
                    const QString& what, double method, const QString& payAction) {
  // The count must rise first, because the coroutine may finish, and lower it, before unawaited
  // returns.
  started();
  AppModel::unawaited(buyTask(this, tag, path, QJsonObject::fromVariantMap(body), what, qint64(method), payAction),
                      "addonBuy");
}

void AddonCall::pay(const QString& tag, const QVariantMap& body) {
  started();
  AppModel::unawaited(payTask(this, tag, QJsonObject::fromVariantMap(body)), "addonPay");
}

}  // namespace kolv
