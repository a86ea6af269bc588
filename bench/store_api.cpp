// 100 sequential service calls, healthy and with the first two mirrors dead,
// beside 100 plain POSTs of the same request through QNetworkAccessManager:
// each with a manager of its own (what a call does per attempt) and over one
// kept-alive manager. Compare the ratios within one run.
#include <benchmark/benchmark.h>
#include <qcoro/qcoronetworkreply.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <memory>

#include "app/service/api.h"
#include "launcher.h"

namespace {

constexpr int kCalls = 100;
const QString kPath = "/api/app/echo";
const QJsonObject kBody{{"since", 0}, {"locale", "ru"}};

kolv::testing::ServiceDouble* g_double = nullptr;

std::unique_ptr<kolv::Api> makeApi(QStringList addresses) {
  auto api = std::make_unique<kolv::Api>("KOLV/0.9.8/Linux/30", std::move(addresses), "x64",
                                         "AAAAAAAAAAAAAAAAAAAAAA", "Linux");
  api->setSession(QString("bench-token"));
  return api;
}

QCoro::Task<int> post(QNetworkAccessManager* manager, kolv::Api* headersOf) {
  QNetworkRequest request(QUrl(g_double->address(0) + kPath));
  request.setSslConfiguration(kolv::api::tls());
  for (const auto& h : headersOf->headers()) request.setRawHeader(h.first, h.second);
  std::unique_ptr<QNetworkReply> reply(
      manager->post(request, QJsonDocument(kBody).toJson(QJsonDocument::Compact)));
  auto waiting = qCoro(reply.get());
  co_await waiting.waitForFinished();
  co_return int(reply->readAll().size());
}

void BM_ApiHealthy(benchmark::State& state) {
  g_double->reset();
  auto api = makeApi({g_double->address(0), g_double->address(1), g_double->address(2)});
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i)
      benchmark::DoNotOptimize(QCoro::waitFor(api->call(kPath, kBody)));
}

// A fresh client for every call, as after a start: each call meets both dead
// mirrors before the third answers.
void BM_ApiTwoDeadFirst(benchmark::State& state) {
  g_double->reset();
  g_double->setMode(0, "refuse");
  g_double->setMode(1, "refuse");
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i) {
      auto api = makeApi({g_double->address(0), g_double->address(1), g_double->address(2)});
      benchmark::DoNotOptimize(QCoro::waitFor(api->call(kPath, kBody)));
    }
  g_double->reset();
}

// One client: the first call finds the third mirror, the rest go straight to it.
void BM_ApiTwoDeadSticky(benchmark::State& state) {
  g_double->reset();
  g_double->setMode(0, "refuse");
  g_double->setMode(1, "refuse");
  for (auto _ : state) {
    auto api = makeApi({g_double->address(0), g_double->address(1), g_double->address(2)});
    for (int i = 0; i < kCalls; ++i)
      benchmark::DoNotOptimize(QCoro::waitFor(api->call(kPath, kBody)));
  }
  g_double->reset();
}

void BM_PlainFreshManager(benchmark::State& state) {
  g_double->reset();
  auto api = makeApi({});
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i) {
      QNetworkAccessManager manager;
      benchmark::DoNotOptimize(QCoro::waitFor(post(&manager, api.get())));
    }
}

void BM_PlainKeptAlive(benchmark::State& state) {
  g_double->reset();
  auto api = makeApi({});
  QNetworkAccessManager manager;
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i)
      benchmark::DoNotOptimize(QCoro::waitFor(post(&manager, api.get())));
}

BENCHMARK(BM_PlainFreshManager)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainKeptAlive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApiHealthy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApiTwoDeadFirst)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApiTwoDeadSticky)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kolv::testing::ServiceDouble fake(4);
  g_double = &fake;
  qputenv("KOLV_TEST_CA", fake.caPath().toUtf8());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_double = nullptr;
  return 0;
}
