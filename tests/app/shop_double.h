// Typed helpers over the service double's shop controls, and a browser that
// opens a payment page and follows it back to the link it sends the app to.
#pragma once

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "launcher.h"

namespace kolv::testing {

class ShopDouble {
 public:
  explicit ShopDouble(ServiceDouble& d) : d_(d) {}

  void reset() { d_.control("POST", "/shop/reset"); }
  // The offer for that subscription ("" for a new one).
  void offer(const QString& uuid, const QJsonObject& offer) {
    d_.control("POST", "/shop/offer", {{"uuid", uuid}, {"offer", offer}});
  }
  // How /api/app/buy answers: "pay" (an order) or "done" (paid from the balance).
  void buyMode(const QJsonObject& how) { d_.control("POST", "/shop/buy", how); }
  // The statuses of an order (0: every order, also later ones), one per ask.
  void orderStatuses(qint64 order, const QStringList& statuses, bool error = false,
                     const QString& resultUuid = {}) {
    d_.control("POST", "/shop/order",
               {{"order", order},
                {"statuses", QJsonArray::fromStringList(statuses)},
                {"error", error},
                {"result_uuid", resultUuid}});
  }
  void promos(const QJsonArray& list, const QJsonObject& codes = {}) {
    d_.control("POST", "/shop/promos", {{"promos", list}, {"codes", codes}});
  }
  void channel(const QJsonObject& state) { d_.control("POST", "/shop/channel", state); }
  void switchState(const QJsonObject& state) { d_.control("POST", "/shop/switch", state); }
  void script(const QString& path, int status, const QString& error = {},
              const QJsonObject& members = {}, int times = 1) {
    d_.control("POST", "/shop/script",
               {{"path", path}, {"status", status}, {"error", error}, {"members", members}, {"times", times}});
  }
  QJsonObject asked(const QString& path) {
    QUrlQuery q;
    q.addQueryItem("path", path);
    return d_.control("GET", "/shop/asked?" + q.toString(QUrl::FullyEncoded));
  }
  int count(const QString& path) { return asked(path).value("count").toInt(); }
  QJsonArray bodies(const QString& path) { return asked(path).value("bodies").toArray(); }
  QJsonObject lastBody(const QString& path) {
    const QJsonArray b = bodies(path);
    return b.isEmpty() ? QJsonObject() : b.last().toObject();
  }
  QJsonArray orders() { return d_.control("GET", "/shop/orders").value("orders").toArray(); }

  // The person pays on the page at url: the link the page sends the browser
  // on to ("kolv://paid"), or "" when it sends it nowhere.
  QString pay(const QString& url) {
    QNetworkRequest request = trusted(QUrl(url));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkAccessManager manager;
    QNetworkReply* reply = finished(manager.get(request));
    const QString to = QString::fromUtf8(reply->rawHeader("Location"));
    reply->deleteLater();
    return to;
  }

  // A purchase asked of the service as an earlier run of the app asked it:
  // the reply of /api/app/buy (with "pay": the order and its page).
  QJsonObject buy(const QJsonObject& body, const QString& session) {
    QNetworkRequest request = trusted(QUrl(d_.address(0) + "/api/app/buy"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer " + session.toUtf8());
    QNetworkAccessManager manager;
    QNetworkReply* reply = finished(manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return out;
  }

 private:
  QNetworkRequest trusted(const QUrl& url) const {
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QFile ca(d_.caPath());
    if (ca.open(QIODevice::ReadOnly)) tls.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
    request.setSslConfiguration(tls);
    return request;
  }
  static QNetworkReply* finished(QNetworkReply* reply) {
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    return reply;
  }

  ServiceDouble& d_;
};

}  // namespace kolv::testing
