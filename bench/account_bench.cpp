// A subscription's server list of 5,000 locations: decoding its bytes with the
// lossless JSON value alone (the reference), parsing a fresh reply with its
// headers, and the restore at start from the cache (reading "sub.json" and
// its meta, then parsing). Compare Parse and Restore with Decode in one run;
// the restore's own time is the start-up cost.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/records/subscription.h"
#include "json/json.h"

namespace {

constexpr int kLocations = 5000;

// One location as a server writes it: a VLESS outbound over Reality with the
// usual routing and DNS around it.
QByteArray listBody() {
  QByteArray out = "[";
  for (int i = 0; i < kLocations; ++i) {
    if (i) out += ",";
    out += QStringLiteral(
               R"({"remarks":"🇩🇪 Германия %1","meta":{"serverDescription":"Франкфурт, 10 Гбит/с"},)"
               R"("log":{"loglevel":"warning"},"dns":{"servers":["1.1.1.1","8.8.8.8"]},)"
               R"("inbounds":[{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
               R"("settings":{"udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls"]}}],)"
               R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":)"
               R"("de%1.kolv.example","port":443,"users":[{"id":"5a7c1f8e-7a2b-4c1e-9d3f-%2",)"
               R"("encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp",)"
               R"("security":"reality","realitySettings":{"serverName":"www.example.com","fingerprint":)"
               R"("chrome","publicKey":"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6","shortId":"ab12"}},)"
               R"("mux":{"enabled":false,"concurrency":-1}},{"tag":"direct","protocol":"freedom"},)"
               R"({"tag":"block","protocol":"blackhole"}],"routing":{"domainStrategy":"IPIfNonMatch",)"
               R"("rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"},)"
               R"({"type":"field","domain":["geosite:category-ads-all"],"outboundTag":"block"}]}})")
               .arg(i)
               .arg(i, 12, 10, QChar('0'))
               .toUtf8();
  }
  out += "]";
  return out;
}

const QByteArray& body() {
  static const QByteArray b = listBody();
  return b;
}

void Decode(benchmark::State& state) {
  const QByteArray& b = body();
  for (auto _ : state) {
    std::optional<kolv::json::Value> v = kolv::json::decode(std::string_view(b.constData(), b.size()));
    benchmark::DoNotOptimize(v);
  }
  state.counters["bytes"] = double(b.size());
}

void Parse(benchmark::State& state) {
  const QByteArray& b = body();
  const kolv::ReplyHeaders headers{
      {"subscription-userinfo", "upload=1; download=2; total=300000000000; expire=1900000000"},
      {"fallback-url", "https://b.kolv.example/s/1"}};
  const QDateTime now = QDateTime::currentDateTime();
  for (auto _ : state) {
    // As a fetch does: the bytes checked as UTF-8, then kept and parsed.
    benchmark::DoNotOptimize(QString::fromUtf8(b));
    kolv::SubData d = kolv::SubData::parseUtf8(b, &headers, nullptr, now);
    benchmark::DoNotOptimize(d);
  }
}

void Restore(benchmark::State& state) {
  QTemporaryDir dir;
  const QString path = dir.filePath("sub.json");
  {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(body());
  }
  const std::optional<kolv::json::Value> meta = kolv::json::decode(
      R"({"at":1700000000000,"expire":1900000000,"used":3,"total":300000000000,)"
      R"("fallback":null,"owner":"link"})");
  const QDateTime now = QDateTime::currentDateTime();
  for (auto _ : state) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(f.readAll());
    kolv::SubData d = kolv::SubData::parse(text, nullptr, &*meta, now);
    benchmark::DoNotOptimize(d);
  }
}

BENCHMARK(Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Restore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
