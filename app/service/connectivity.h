// Whether traffic passes: one GET of a check page that answers 204. In the
// proxy mode the request goes through the proxy the daemon set for the
// person (their settings record), as the person's own programs do; in the
// whole-computer mode it goes out plainly and the adapter carries it.
#pragma once

#include <QNetworkProxy>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace kolv::connectivity {

struct Settings {
  // Two public HTTPS pages that answer 204, tried in turn. In a build for
  // tests KOLV_CHECK_PAGES (comma-separated) replaces them.
  QStringList pages;
  // The daemon's settings records; empty: <data root>/kolv-users, where the
  // root is /var/lib (a build for tests reads KOLV_USERS_DIR, else
  // KOLV_DATA_ROOT, as a daemon started by a test keeps them).
  QString usersDir;
};
Settings& settings();

// The record's file of the user running the app.
QString recordPath();
// The proxy that the person's record turns on (ProxyEnable 1), or none.
// "host:port" and the per-scheme form ("http=h:p;https=h:p") are read.
std::optional<QNetworkProxy> personProxy();
std::optional<QNetworkProxy> proxyOfRecord(const QByteArray& recordJson);

// One GET of url without extra headers on a fresh connection (a connection
// opened before the tunnel must not answer for it); the HTTP status.
// Throws std::runtime_error for a network failure or the time-out.
QCoro::Task<int> get(QString url, std::chrono::milliseconds timeout,
                     std::optional<QNetworkProxy> proxy);

}  // namespace kolv::connectivity
