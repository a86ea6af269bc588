// Messages and the diagnostics report, measured beside references of the
// same run:
// - a news run that brings 1,000 messages, until the home page shows the
//   newest one's card, beside the same with 10 messages;
// - the diagnostics report with every probe answering, beside its slowest
//   probe alone (a subscription link that answers after 200 ms), fetched
//   the same way on a fresh connection.
// Run under a display (xvfb-run) with the xcb platform; prints one line per
// measure.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "bench_world.h"
#include "app/service/connectivity.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"
#include "support.h"
#include "engine_location.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

constexpr int kSlowMs = 200;

using kolvbench::location;

// An HTTP server on loopback that answers every request with body after a
// delay, one request per connection.
class SlowServer {
 public:
  SlowServer(QByteArray body, int delayMs) : body_(std::move(body)), delay_(delayMs) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        auto* got = new QByteArray;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, got] {
          *got += s->readAll();
          if (!got->contains("\r\n\r\n")) return;
          delete got;
          QTimer::singleShot(delay_, s, [this, s] {
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
            s->disconnectFromHost();
          });
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/sub").arg(server_.serverPort()); }

 private:
  QTcpServer server_;
  QByteArray body_;
  int delay_;
};

// A news run that brings count messages, until the newest one's card is on
// the home page; the median of rounds.
double newsMs(int count) {
  AppWorld world;
  Screen screen(world, QSize(1100, 760));
  const enginetest::DeadPort dead;
  kolvbench::signIn(world, kolvbench::benchLink(), QJsonArray{location("🇩🇪 Германия", dead)});
  AppWorld::service().control("POST", "/news/reset", {});
  world.start();
  if (!screen.waitFor("Подключить VPN", 30s)) return -1;
  std::vector<double> rounds;
  for (int round = 1; round <= 7; ++round) {
    QJsonArray messages;
    const qint64 first = qint64(round) * 100'000;
    for (qint64 id = first; id < first + count; ++id)
      messages.append(QJsonObject{{"id", id}, {"title", QStringLiteral("Новость %1").arg(id)},
                                  {"text", "Текст новости"}});
    AppWorld::service().control("POST", "/news/messages", {{"messages", messages}});
    const QString newest = QStringLiteral("Новость %1").arg(first + count - 1);
    QElapsedTimer t;
    t.start();
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      co_await world.model().newsRun(true);
      done = true;
    };
    QCoro::Task<> running = run();
    if (!screen.waitFor(newest, 30s) || !waitUntil([&] { return done; }, 30s)) return -1;
    rounds.push_back(t.nsecsElapsed() / 1e6);
  }
  return kolvbench::median(rounds);
}

void diagnostics() {
  const enginetest::DeadPort dead;
  const QByteArray list = QJsonDocument(QJsonArray{location("🇩🇪 Германия", dead)}).toJson(QJsonDocument::Compact);
  SlowServer slow(list, kSlowMs);
  AppWorld world;
  kolvbench::signIn(world, slow.url(), QJsonArray{location("🇩🇪 Германия", dead)});
  world.start();
  if (!world.waitReady()) return;
  if (!waitUntil([&] { return !world.model().refreshing && world.model().sub(); }, 30s)) return;

  std::vector<double> reports, singles;
  int probes = 0;
  for (int round = 0; round < 7; ++round) {
    QElapsedTimer t;
    t.start();
    const QString report = await(world.model().diagnose());
    reports.push_back(t.nsecsElapsed() / 1e6);
    probes = int(report.count(QStringLiteral(" — ")));

    // The slowest probe alone: the same GET on a connection of its own.
    QNetworkAccessManager net;
    QElapsedTimer one;
    one.start();
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(slow.url())));
    waitUntil([&] { return reply->isFinished(); }, 10s);
    singles.push_back(one.nsecsElapsed() / 1e6);
    reply->deleteLater();
  }
  const double whole = kolvbench::median(reports), single = kolvbench::median(singles);
  std::printf("diagnostics report, %d probes answering: %.1f ms; slowest probe alone: %.1f ms; ratio %.2f (goal 1.2)\n",
              probes, whole, single, whole / single);
}

}  // namespace

// Runs of the measures (the test harness brings the event loop and the
// private folders, a process for each); not tests: they only print.
TEST(NewsBench, Inbox) {
  enginetest::HttpServer page(204);
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  const double small = newsMs(10);
  const double large = newsMs(1000);
  std::printf("news run to the newest card on screen: 1,000 messages %.2f ms, 10 messages %.2f ms, ratio %.2f (goal 2)\n",
              large, small, large / small);
}

TEST(NewsBench, Diagnostics) {
  enginetest::HttpServer page(204);
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  diagnostics();
}
