// AppModel: the server list of the current subscription or sign-in link, its
// cache ("sub.json" with sub_meta and sub_fallback) and its owner.
#include <utility>

#include "app/model/model.h"
#include "app/service/store.h"
#include "app/records/subscription.h"

namespace kolv {

QString AppModel::owner() const {
  if (!session) return QStringLiteral("link");
  const std::shared_ptr<const Sub> s = sub();
  return s ? s->uuid : QString();
}

QStringList AppModel::dataUrls() const {
  QString first;
  if (!session) {
    first = subUrl.value_or(QString());
  } else if (const std::shared_ptr<const Sub> s = sub()) {
    first = s->url;
  }
  QString second;
  if (subData && subData->fallback)
    second = *subData->fallback;
  else if (store.isSet())
    second = store->text(QStringLiteral("sub_fallback")).value_or(QString());
  QStringList out;
  if (!first.isEmpty()) out << first;
  if (!second.isEmpty() && second != first) out << second;
  return out;
}

QCoro::Task<> AppModel::loadData() {
  const QStringList urls = dataUrls();
  if (urls.isEmpty()) {
    subData.reset();
    co_return;
  }
  // Who the list is for: a sign-out or another link while the fetch runs
  // leaves the owner "link" but changes the first link.
  const QString noted = owner();
  const QString link = urls.first();
  try {
    const std::function<QDateTime()> now = [this] { return clock_.now(); };
    SubData got = co_await subscription::fetchSubscription(urls, *device, subFetchLimit, now);
    if (owner() != noted || dataUrls().value(0) != link) co_return;
    auto data = std::make_shared<const SubData>(std::move(got));
    subData = data;
    co_await cacheData(data, noted);
  } catch (const SubError& e) {
    qCWarning(logModel).noquote() << "list:" << e.text();
    if (e.kind == QLatin1String("gone"))
      dataError = QStringLiteral("Ссылка подписки больше не действует");
    else if (e.kind == QLatin1String("format"))
      dataError = QStringLiteral("Сервер подписки ответил непонятно");
    else
      dataError = QStringLiteral("Не удалось обновить список серверов");
  }
}

QCoro::Task<> AppModel::cacheData(std::shared_ptr<const SubData> data, QString ownerOfList) {
  co_await store->writeFile(QString::fromUtf8(data->raw));
  json::Value meta = data->meta();
  meta.set("owner", ownerOfList.toStdString());
  co_await store->setText(QStringLiteral("sub_meta"), QString::fromStdString(json::encode(meta)));
  co_await store->setText(QStringLiteral("sub_fallback"), data->fallback);
}

QCoro::Task<> AppModel::dropData() {
  subData.reset();
  co_await noQuickStart();
  co_await resetRuDirect();
  co_await store->setText(QStringLiteral("sub_meta"), std::nullopt);
  co_await store->setText(QStringLiteral("sub_fallback"), std::nullopt);
  co_await store->writeFile(std::nullopt);
}

QCoro::Task<> AppModel::readCachedData() {
  // The cache is read and parsed off the window's thread: a list that came
  // or an owner that changed meanwhile wins over the cache, and over its
  // failure too.
  const std::shared_ptr<const SubData> before = subData;
  const QString noted = owner();
  const auto unchanged = [&] { return subData == before && owner() == noted; };
  try {
    const QString metaText = store->text(QStringLiteral("sub_meta")).value_or(QStringLiteral("{}"));
    const std::optional<json::Value> meta = json::decode(metaText.toStdString());
    const std::optional<QString> file = co_await store->readFile();
    if (!unchanged()) co_return;
    if (!meta || !meta->isObject() || !file) {
      subData.reset();
      co_return;
    }
    const json::Value* stored = meta->find("owner");
    if (!stored || !stored->isString() || QString::fromStdString(stored->str()) != noted) {
      subData.reset();
      co_return;
    }
    SubData cached =
        co_await subscription::parseAside(file->toUtf8(), std::nullopt, *meta, clock_.now());
    if (!unchanged()) co_return;
    subData = std::make_shared<const SubData>(std::move(cached));
  } catch (const SubFormatError& e) {
    qCWarning(logModel).noquote() << "list: the cached list is not read (" << e.what() << ")";
    if (unchanged()) subData.reset();
  }
}

QVariant AppModel::qml_subData() const {
  // Made once per list: screens read it at every change.
  if (!subData) return QVariant::fromValue(nullptr);
  if (subDataViewOf_.lock() != subData) {
    subDataView_ = subData->toVariant();
    subDataViewOf_ = subData;
  }
  return subDataView_;
}

}  // namespace kolv
