/*
 * Runs the double as a child process and drives it over loopback HTTP. The constructor starts the
 * process, hands it a CA path inside the temporary folder and reads one JSON line from its
 * standard output, which gives the control port and the mirror ports. Later mode changes, resets
 * and reads of seen requests pass through control(), which blocks and turns failures into
 * exceptions. The destructor ends the child by closing its input.
 */
#include "launcher.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <optional>
#include <stdexcept>

namespace kolv::testing {

ServiceDouble::ServiceDouble(int mirrors) {
  if (!dir_.isValid()) throw std::runtime_error("service double: no temporary folder");
  // Only standard error is passed through; standard output stays readable here because the ports
  // line arrives on it.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(QStringLiteral(KOLV_SERVICE_DOUBLE),
                 {"--mirrors", QString::number(mirrors), "--ca", caPath()});
  if (!process_.waitForStarted(10000)) throw std::runtime_error("service double: does not start");
  // Its one line tells the ports; it comes once everything listens.
  QDeadlineTimer deadline(15000);
  while (!process_.canReadLine()) {
    if (deadline.hasExpired() || process_.state() != QProcess::Running)
      throw std::runtime_error("service double: no ports line");
    // Each wait gets only the time left, so output arriving in pieces cannot stretch the 15
    // seconds; the floor of 1 ms covers a deadline that passes just after the check.
    process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
  }
  const QJsonObject ports = QJsonDocument::fromJson(process_.readLine()).object();
  control_ = ports.value("control").toInt();
  for (const QJsonValue& p : ports.value("mirrors").toArray()) ports_ << p.toInt();
  // With 4 mirrors asked for, a line listing 3 ports is refused, as is unreadable JSON, which
  // leaves the control port at 0.
  if (control_ <= 0 || ports_.size() != mirrors)
    throw std::runtime_error("service double: bad ports line");
}

ServiceDouble::~ServiceDouble() {
  // End of input ends it.
  process_.closeWriteChannel();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QString ServiceDouble::caPath() const { return dir_.filePath("ca.pem"); }

// The index must be within the list of ports, from 0 to one less than the mirror count.
QString ServiceDouble::address(int i) const {
  return QStringLiteral("https://127.0.0.1:%1").arg(ports_.at(i));
}

QStringList ServiceDouble::addresses() const {
  QStringList list;
  for (int i = 0; i < ports_.size(); ++i) list << address(i);
  return list;
}

void ServiceDouble::setMode(int i, const QString& mode) {
  control("POST", QStringLiteral("/mirror/%1").arg(i), {{"mode", mode}});
}

void ServiceDouble::setFixed(int i, int status, const QByteArray& body,
                             const QList<QPair<QString, QString>>& headers) {
  // A JSON object holds one value per key, so a header name given twice keeps its last value.
  QJsonObject h;
  for (const auto& [k, v] : headers) h.insert(k, v);
  control("POST", QStringLiteral("/mirror/%1").arg(i),
          {{"mode", "fixed"},
           {"status", status},
           {"body_base64", QString::fromLatin1(body.toBase64())},
           {"headers", h}});
}

void ServiceDouble::reset() { control("POST", "/reset"); }

QJsonObject ServiceDouble::seen(int i) const {
  return control("GET", QStringLiteral("/mirror/%1/seen").arg(i));
}

QJsonObject ServiceDouble::control(const QByteArray& method, const QString& path,
                                   const QJsonObject& body) const {
  const std::string p = path.toStdString();
  const std::string sent = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
  std::optional<httplib::Result> r;
  // A refused or broken connect, or a request that could not be written
  // whole, was never handled, so it is tried again: on a loaded machine a
  // connect now and then fails at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    httplib::Client client("127.0.0.1", control_);
    client.set_connection_timeout(30, 0);
    client.set_read_timeout(30, 0);
    client.set_write_timeout(30, 0);
    if (method == "GET") r.emplace(client.Get(p));
    else r.emplace(client.Post(p, sent, "application/json"));
    // A read error is not retried, since the double may already have acted: a second POST to
    // /support/answer would add the message twice.
    if (*r || (r->error() != httplib::Error::Connection && r->error() != httplib::Error::Write)) break;
  }
  const httplib::Result& got = *r;
  if (!got || got->status != 200) {
    std::string why = got ? std::to_string(got->status) + " " + got->body : httplib::to_string(got.error());
    if (process_.state() != QProcess::Running)
      why += process_.exitStatus() == QProcess::CrashExit
                 ? " (the double was ended by signal " + std::to_string(process_.exitCode()) + ")"
                 : " (the double ended with " + std::to_string(process_.exitCode()) + ")";
    throw std::runtime_error("service double: control " + p + " failed: " + why);
  }
  // A reply that is not a JSON object comes back as an empty object.
  return QJsonDocument::fromJson(QByteArray::fromStdString(got->body)).object();
}

}  // namespace kolv::testing
