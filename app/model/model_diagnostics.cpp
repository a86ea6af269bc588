// AppModel: the diagnostics report for support. Every line is built from the
// state; the probes of the internet, the mirrors and the list links run at
// once, each under its own stopwatch and limit. Only host names of the
// service's addresses appear: never a link, a path, a token or an address
// that identifies the person.
#include <cxxabi.h>

#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include "app/service/api.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/service/store.h"
#include "app/records/subscription.h"

namespace kolv {

namespace {

// Settles one probe: the first of its answer and its limit counts.
class Race : public QObject {
  Q_OBJECT
 public:
  bool over = false;
  QString result;
  void settle(const QString& r) {
    if (over) return;
    over = true;
    result = r;
    emit done();
  }
 signals:
  void done();
};

QString typeName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  QString name = QString::fromLatin1(status == 0 && plain ? plain : mangled);
  std::free(plain);
  const int colons = name.lastIndexOf(QLatin1String("::"));
  return colons >= 0 ? name.mid(colons + 2) : name;
}

// A failed exchange, named as the network layer names its failure.
QString failureName(QNetworkReply::NetworkError error) {
  const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
  return QStringLiteral("ошибка ") + (key ? QString::fromLatin1(key) : QString::number(error));
}

// A probe whose answer ran past what a real one brings: read no further.
QString tooLong(qint64 max) {
  return QStringLiteral("ответ длиннее %1 МБ").arg(max >> 20);
}

QString hostOf(const QString& address) { return QUrl(address).host(); }

// The hosts of the addresses, each with its port where another address has
// the same host (loopback mirrors), so that every line names one place.
QStringList placesOf(const QStringList& addresses) {
  QStringList hosts;
  for (const QString& a : addresses) hosts << hostOf(a);
  QStringList places;
  for (int i = 0; i < addresses.size(); ++i) {
    const QUrl url(addresses[i]);
    places << (hosts.count(hosts[i]) > 1 && url.port() >= 0 ? hosts[i] + ':' + QString::number(url.port())
                                                           : hosts[i]);
  }
  return places;
}

// The replies of one report's probes: those still open when it ends are
// aborted, so a stalled one holds nothing.
struct ProbeNet {
  QNetworkAccessManager manager;
  ~ProbeNet() {
    for (QNetworkReply* r : manager.findChildren<QNetworkReply*>()) r->abort();
  }
};

// A probe's reply read to its end: what failed in words, or its status and body.
struct ProbeReply {
  std::optional<QString> failed;
  int status = 0;
  QByteArray body;
};

// Reads no further than max bytes of the reply.
QCoro::Task<ProbeReply> readProbe(QNetworkReply* reply, qint64 max) {
  ProbeReply out;
  const auto got = api::BoundedBody::attach(reply, max);
  co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));
  reply->deleteLater();
  if (got->over()) {
    out.failed = tooLong(got->max());
    co_return out;
  }
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (out.status == 0) {
    out.failed = failureName(reply->error());
    co_return out;
  }
  out.body = got->finish(reply);
  if (got->over()) out.failed = tooLong(got->max());
  co_return out;
}

QCoro::Task<QString> mirrorProbe(std::shared_ptr<ProbeNet> net, QString base, QString agent) {
  QNetworkRequest request(QUrl(base + QStringLiteral("/api/app/release")));
  request.setSslConfiguration(api::tls());
  request.setRawHeader("User-Agent", agent.toUtf8());
  // A POST without a type goes out as a form: the body is the service's JSON.
  request.setRawHeader("Content-Type", "application/json");
  const ProbeReply r = co_await readProbe(net->manager.post(request, QByteArrayLiteral("{}")), api::kMaxReplyBytes);
  if (r.failed) co_return *r.failed;
  // Working means the service's own word: a JSON object whose "ok" is true,
  // not any body that happens to hold the letters.
  const QJsonDocument doc = QJsonDocument::fromJson(r.body);
  if (r.status == 200 && doc.isObject() && doc.object().value("ok") == QJsonValue(true))
    co_return QStringLiteral("работает");
  co_return QStringLiteral("HTTP ") + QString::number(r.status);
}

QCoro::Task<QString> linkProbe(std::shared_ptr<ProbeNet> net, QString url, Device device) {
  QNetworkRequest request{QUrl(url)};
  if (url.startsWith(QLatin1String("https:"))) request.setSslConfiguration(api::tls());
  request.setRawHeader("User-Agent", device.userAgent().toUtf8());
  request.setRawHeader("x-hwid", device.hwid.toUtf8());
  request.setRawHeader("x-device-os", device.os.toUtf8());
  request.setRawHeader("x-ver-os", device.osVersion.toUtf8());
  request.setRawHeader("x-device-model", device.model.toUtf8());
  const ProbeReply r = co_await readProbe(net->manager.get(request), subscription::kMaxListBytes);
  if (r.failed) co_return *r.failed;
  if (r.status == 200 && r.body.startsWith('[')) co_return QStringLiteral("работает");
  co_return QStringLiteral("HTTP ") + QString::number(r.status);
}

QString networkName(const QString& kind) {
  if (kind == QLatin1String("wifi")) return QStringLiteral("Wi-Fi");
  if (kind == QLatin1String("cellular")) return QStringLiteral("мобильная");
  if (kind == QLatin1String("wired")) return QStringLiteral("кабель");
  if (kind == QLatin1String("none")) return QStringLiteral("нет");
  return QStringLiteral("неизвестно");
}

}  // namespace

QString AppModel::engineName() { return QStringLiteral("V2Ray"); }

QString AppModel::zoneText(int offsetSeconds) {
  // The sign comes from the offset itself, so half an hour west of UTC
  // still reads as west.
  const QChar sign = offsetSeconds < 0 ? QChar('-') : QChar('+');
  const int hours = std::abs(offsetSeconds) / 3600;
  return QStringLiteral(" (UTC") + sign + QString::number(hours) + ")";
}

QStringList AppModel::stateLines(const QDateTime& now, const QString& network) const {
  const qint64 nowMs = now.toMSecsSinceEpoch();
  QStringList lines;
  lines << QStringLiteral("KOLV %1 (%2) · %3 %4")
               .arg(device->appVersion)
               .arg(device->build)
               .arg(engineName(), coreVersion);
  QString deviceLine = device->os + " " + device->osVersion + " · " + device->model;
  if (!device->abi.isEmpty()) deviceLine += " · " + device->abi;
  lines << deviceLine;
  lines << QStringLiteral("Время: ") + now.toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
               zoneText(now.offsetFromUtc());

  QString passkey = QStringLiteral("Вход по ключу: не поддерживается");
  const QString passkeyError = store->text(QStringLiteral("passkey_error")).value_or(QString());
  if (!passkeyError.isEmpty()) passkey += QStringLiteral(" · последняя ошибка: ") + passkeyError;
  lines << passkey;

  const auto here = location();
  const QString loc = here ? here->remarks : QStringLiteral("—");
  if (vpnStatus.on()) {
    lines << QStringLiteral("VPN: подключено %1 мин · %2").arg((nowMs - vpnStatus.since) / 60000).arg(loc);
  } else if (vpnStatus.busy()) {
    lines << QStringLiteral("VPN: подключается · ") + loc;
  } else if (vpnStatus.stopping()) {
    lines << QStringLiteral("VPN: отключается · ") + loc;
  } else {
    QString off = QStringLiteral("VPN: отключено · ") + loc;
    if (vpnStatus.error && !vpnStatus.error->isEmpty()) off += QStringLiteral(" · ошибка: ") + *vpnStatus.error;
    lines << off;
  }
  if (note) lines << QStringLiteral("Сообщение: ") + *note;
  lines << QStringLiteral("Сеть: ") + networkName(network);

  QString signIn = QStringLiteral("Вход: ") + (session ? QStringLiteral("аккаунт") : QStringLiteral("по ссылке"));
  if (const auto current = sub())
    signIn += QStringLiteral(" · подписка ") + current->uuid.left(8) + " · " + current->statusText +
              " · " + shop_data::days(current->days);
  lines << signIn;

  QString list;
  if (!subData) {
    list = QStringLiteral("Список серверов: нет");
  } else {
    list = QStringLiteral("Список серверов: %1 · обновлён %2 мин назад")
               .arg(subData->locations.size())
               .arg((nowMs - subData->at.toMSecsSinceEpoch()) / 60000);
    if (const auto left = subData->daysLeft(now)) list += QStringLiteral(" · осталось ") + shop_data::days(*left);
  }
  if (dataError) list += " · " + *dataError;
  lines << list;
  return lines;
}

QCoro::Task<QString> AppModel::timed(QString label, std::function<QCoro::Task<QString>()> probe) {
  const qint64 start = clock_.nowMs();
  auto race = std::make_shared<Race>();
  const std::unique_ptr<Timer> limit =
      clock_.after(probeLimit, [race] { race->settle(QStringLiteral("нет ответа")); });
  auto run = [](std::shared_ptr<Race> race,
                std::function<QCoro::Task<QString>()> probe) -> QCoro::Task<> {
    QString result;
    try {
      result = co_await probe();
    } catch (const std::exception& e) {
      result = QStringLiteral("ошибка ") + typeName(e);
    }
    race->settle(result);
  };
  ++probesOut;
  unawaited(run(race, std::move(probe)), "diagnostics: probe");
  if (!race->over) co_await qCoro(race.get(), &Race::done);
  --probesOut;
  const qint64 ms = clock_.nowMs() - start;
  co_return label + QStringLiteral(" — ") + race->result + ", " + QString::number(ms) + " мс";
}

QCoro::Task<QString> AppModel::diagnose() {
  const QDateTime now = clock_.now();
  const VpnNetwork network = co_await Vpn::network();
  QStringList lines = stateLines(now, network.type);

  auto net = std::make_shared<ProbeNet>();
  const QString agent = device->userAgent();
  const Device who = *device;
  std::vector<QCoro::Task<QString>> probes;
  auto internet = [this]() -> QCoro::Task<QString> {
    const bool up = co_await online(1);
    co_return up ? QStringLiteral("есть") : QStringLiteral("нет");
  };
  probes.push_back(timed(QStringLiteral("интернет"), internet));
  const QStringList mirrors = api->addresses();
  const QStringList mirrorPlaces = placesOf(mirrors);
  for (int i = 0; i < mirrors.size(); ++i) {
    const QString base = mirrors[i];
    auto probe = [net, base, agent]() { return mirrorProbe(net, base, agent); };
    probes.push_back(timed(QStringLiteral("кабинет ") + mirrorPlaces[i], probe));
  }
  const QStringList links = dataUrls();
  const QStringList linkPlaces = placesOf(links);
  for (int i = 0; i < links.size(); ++i) {
    const QString url = links[i];
    auto probe = [net, url, who]() { return linkProbe(net, url, who); };
    probes.push_back(timed(QStringLiteral("подписка ") + linkPlaces[i], probe));
  }
  for (QCoro::Task<QString>& p : probes) {
    QString line = co_await std::move(p);
    lines << line;
  }
  co_return lines.join('\n');
}

int AppModel::diagnoseFor() {
  const int ask = ++diagnoseAsks_;
  QPointer<AppModel> self(this);
  auto run = [](QPointer<AppModel> self, int ask) -> QCoro::Task<> {
    QString report;
    try {
      report = co_await self->diagnose();
    } catch (const std::exception& e) {
      qCWarning(logModel).noquote() << "diagnostics: no report:" << e.what();
      report = QStringLiteral("Отчёт не собран: ") + QString::fromUtf8(e.what());
    }
    if (self) emit self->diagnosed(ask, report);
  };
  unawaited(run(self, ask), "diagnostics");
  return ask;
}

}  // namespace kolv

#include "model_diagnostics.moc"
