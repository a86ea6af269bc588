// Starts kolv-service-double for a test or benchmark, waits until it listens,
// and sets its mirrors' faults through its control port. Blocking calls: the
// double runs in a process of its own.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kolv::testing {

class ServiceDouble {
 public:
  // Throws std::runtime_error when the double does not come up.
  explicit ServiceDouble(int mirrors = 4);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // The PEM file of the test CA that signed the mirrors' certificate.
  QString caPath() const;
  // "https://127.0.0.1:<port>" of mirror i.
  QString address(int i) const;
  QStringList addresses() const;

  // "service", "refuse", "stall", "trickle" or "badtls".
  void setMode(int i, const QString& mode);
  // Answers every request with this status, body and headers.
  void setFixed(int i, int status, const QByteArray& body,
                const QList<QPair<QString, QString>>& headers = {});
  // Every mirror back to the service, seen requests cleared.
  void reset();
  // {"count": N, "requests": [{"method","path","peer","headers","body"}, ...]}
  QJsonObject seen(int i) const;

  // One request to the control port: the routes each topic adds (feeding
  // accounts, locations, releases; reading back what was asked).
  QJsonObject control(const QByteArray& method, const QString& path,
                      const QJsonObject& body = {}) const;

 private:

  QTemporaryDir dir_;
  QProcess process_;
  int control_ = 0;
  QList<int> ports_;
};

}  // namespace kolv::testing
