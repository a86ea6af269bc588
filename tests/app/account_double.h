// Typed helpers over the service double's account controls: accounts,
// sign-ins, mailed codes, subscription links and what was asked.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include "launcher.h"

namespace kolv::testing {

class AccountDouble {
 public:
  explicit AccountDouble(ServiceDouble& d) : d_(d) {}

  // Adds or replaces an account; me holds the /api/app/me members beside "ok".
  void addAccount(const QString& email, const QJsonObject& me, const QString& totp = {},
                  const QStringList& recovery = {}, const QString& session = {}) {
    d_.control("POST", "/account/add",
               {{"email", email},
                {"me", me},
                {"totp", totp},
                {"recovery", QJsonArray::fromStringList(recovery)},
                {"session", session}});
  }
  // The bot confirms the code for the account (or says the sign-in is gone).
  bool confirmBot(const QString& code, const QString& email) {
    try {
      d_.control("POST", "/account/bot", {{"code", code}, {"email", email}});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  void goneBot(const QString& code) {
    d_.control("POST", "/account/bot", {{"code", code}, {"gone", true}});
  }
  // The last code mailed to the address; empty when none was.
  QString mailedCode(const QString& email) {
    try {
      QUrlQuery q;
      q.addQueryItem("email", email);
      return d_.control("GET", "/account/mail?" + q.toString(QUrl::FullyEncoded))
          .value("code")
          .toString();
    } catch (const std::exception&) {
      return {};
    }
  }
  // The codes of the bot sign-ins still waiting for the person's tap.
  QStringList waitingBotCodes() {
    QStringList codes;
    for (const QJsonValue& c : d_.control("GET", "/account/bot").value("codes").toArray())
      codes << c.toString();
    return codes;
  }
  // The last code of every address a letter went to: sign-in letters and
  // the account page's e-mail links, as (address, code).
  QList<std::pair<QString, QString>> letters() {
    QList<std::pair<QString, QString>> all;
    for (const char* path : {"/account/mail", "/profile/mail"}) {
      const QJsonObject got = d_.control("GET", path).value("letters").toObject();
      for (auto it = got.begin(); it != got.end(); ++it) all.append({it.key(), it.value().toString()});
    }
    return all;
  }
  // The person signs in to Google in the browser the last start opened; the
  // grant the return link carries.
  QString googleGrant(const QString& email) {
    return d_.control("POST", "/account/google", {{"email", email}}).value("grant").toString();
  }
  // The "ttl" of later bot starts; -1 leaves it out.
  void setTtl(int ttl) { d_.control("POST", "/account/ttl", {{"ttl", ttl}}); }
  // The next `times` calls of path get this reply.
  void script(const QString& path, int status, const QString& error = {},
              const QJsonObject& members = {}, int times = 1) {
    d_.control("POST", "/account/script",
               {{"path", path},
                {"status", status},
                {"error", error},
                {"members", members},
                {"times", times}});
  }
  // The next `times` calls of path are answered, but not as the service
  // answers (one call tries every mirror: times = mirrors is one failed call).
  void unreachable(const QString& path, int times) {
    d_.control("POST", "/account/script",
               {{"path", path}, {"unreachable", true}, {"times", times}});
  }
  // GET <mirror>/sub/<key> answers with these locations (and headers).
  void link(const QString& key, const QJsonArray& locations, const QString& userinfo = {},
            const QString& fallback = {}) {
    d_.control("POST", "/account/link",
               {{"key", key}, {"locations", locations}, {"userinfo", userinfo},
                {"fallback", fallback}});
  }
  // GET /sub/<key> answers with this status and raw body.
  void rawLink(const QString& key, int status, const QString& body,
               const QString& contentType = "application/json", const QString& location = {}) {
    d_.control("POST", "/account/link",
               {{"key", key},
                {"status", status},
                {"body", body},
                {"content_type", contentType},
                {"location", location}});
  }
  // How often path was asked, with the last bodies and headers.
  QJsonObject asked(const QString& path) {
    QUrlQuery q;
    q.addQueryItem("path", path);
    return d_.control("GET", "/account/asked?" + q.toString(QUrl::FullyEncoded));
  }
  int count(const QString& path) { return asked(path).value("count").toInt(); }
  QJsonObject lastBody(const QString& path) {
    const QJsonArray b = asked(path).value("bodies").toArray();
    return b.isEmpty() ? QJsonObject() : b.last().toObject();
  }
  QJsonObject lastHeaders(const QString& path) {
    const QJsonArray h = asked(path).value("headers").toArray();
    return h.isEmpty() ? QJsonObject() : h.last().toObject();
  }
  void clear() { d_.control("POST", "/account/clear"); }

  // A link of mirror i that serves key.
  QString linkUrl(int mirror, const QString& key) const { return d_.address(mirror) + "/sub/" + key; }

 private:
  ServiceDouble& d_;
};

// A recording xdg-open first on PATH: the browser and Telegram are never
// started, and the test reads what was opened. then runs after the record:
// "exit 3" is a desktop without a browser.
class Opened {
 public:
  explicit Opened(const QString& then = {}) {
    // A console application opens nothing, and the test would only wait for
    // a record that never comes.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      ADD_FAILURE() << "links open only in a desktop application: run with KOLV_TEST_GUI=1 on a "
                       "display, as ctest does through tests/display.sh";
    const QString script = dir_.filePath("xdg-open");
    QFile f(script);
    if (f.open(QIODevice::WriteOnly))
      f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n%2\n").arg(log(), then).toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    path_ = qEnvironmentVariable("PATH");
    qputenv("PATH", (dir_.path() + ":" + path_).toUtf8());
    qputenv("BROWSER", "");
    qputenv("DEFAULT_BROWSER", "");
  }
  ~Opened() { qputenv("PATH", path_.toUtf8()); }
  QString log() const { return dir_.filePath("opened.log"); }
  QStringList urls() const {
    QFile f(log());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }

 private:
  QTemporaryDir dir_;
  QString path_;
};

// One location entry: an engine configuration with one outbound.
inline QJsonObject location(const QString& remarks, int port = 443) {
  const QJsonObject server{{"address", "198.51.100.7"}, {"port", port}};
  const QJsonObject settings{{"vnext", QJsonArray{server}}};
  const QJsonObject outbound{{"protocol", "vless"}, {"tag", "proxy"}, {"settings", settings}};
  return QJsonObject{{"remarks", remarks}, {"outbounds", QJsonArray{outbound}}};
}

}  // namespace kolv::testing
