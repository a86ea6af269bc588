// The signed release list and the self-update download, each beside a plain
// baseline in the same run:
//  - ReleaseList::open (Ed25519 check and both parses) of a 1 MB list beside
//    SHA-256 of the same bytes (Qt's, as the app hashes, and libsodium's);
//  - the app's update download of a 100 MB installer from the service double
//    beside curl fetching the same file from the same double into a file;
//    and the app's download and digest check beside curl then sha256sum,
//    and beside curl | tee file | sha256sum, which digests while it fetches
//    as the app does.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/service/api.h"
#include "app/service/clock.h"
#include "app/link/desktop_vpn.h"
#include "app/service/device.h"
#include "app/service/keychain_memory.h"
#include "app/model/model.h"
#include "app/records/releases.h"
#include "app/service/store.h"
#include "harness.h"
#include "launcher.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr qint64 kListBytes = 1'000'000;
constexpr qint64 kInstallerBytes = 100'000'000;
const QString kInstallerName = QStringLiteral("kolv-1.5.0.run");

kolv::testing::ServiceDouble* g_double = nullptr;
QString g_root;
QByteArray g_list;
QString g_installerSha;
// The keys each part trusts besides the two built in: one at a time, so a
// list is checked against as many keys as a test list is (three).
QString g_listKey;
QString g_doubleKey;

// ---------------------------------------------------------------------------
// The list

QString base64(const unsigned char* p, size_t n) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(p), qsizetype(n)).toBase64());
}

// A list as the service would sign it, grown with past releases of every
// system to about 1 MB, signed with a key trusted for this run.
QByteArray makeSignedList() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  g_listKey = base64(pk, sizeof pk);

  QJsonObject doc{{"format", 1}, {"made", 1'700'000'000}};
  doc.insert("notice", QJsonObject{{"title", "Плановые работы"}, {"until", 1'900'000'000}});
  QJsonArray mirrors;
  for (int i = 0; i < 8; ++i)
    mirrors.append(QJsonObject{
        {"file", QString("https://m%1.kolv.example/files/{version}/{file}").arg(i)},
        {"list", QString("https://m%1.kolv.example/app/releases.json").arg(i)}});
  doc.insert("mirrors", mirrors);

  auto release = [](int build, const QString& ending) {
    const QString version = QString("1.%1.%2").arg(build / 100).arg(build % 100);
    QJsonArray notes;
    for (int n = 0; n < 4; ++n)
      notes.append(QString("Исправлено %1: соединение восстанавливается быстрее после сна").arg(n));
    return QJsonObject{
        {"build", build},
        {"version", version},
        {"file", "kolv-" + version + ending},
        {"sha256", QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(build),
                                                                QCryptographicHash::Sha256)
                                           .toHex())},
        {"size", 80'000'000 + build},
        {"min_build", build / 2},
        {"notes", notes}};
  };
  QJsonObject linux = release(900, ".run");
  linux.insert("files", QJsonObject{{"x64", QJsonObject{{"file", "kolv-1.9.0.run"}}},
                                    {"arm64", QJsonObject{{"file", "kolv-1.9.0-arm64.run"}}}});
  doc.insert("linux", linux);
  doc.insert("windows", release(900, ".exe"));
  doc.insert("macos", release(900, ".dmg"));

  QJsonArray archive;
  QByteArray envelope;
  for (int build = 899;; --build) {
    for (const char* ending : {".run", ".exe", ".dmg", ".apk"}) archive.append(release(build, ending));
    if (build % 20 != 0) continue;
    doc.insert("archive", archive);
    const QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Compact);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.constData()),
                         quint64(text.size()), sk);
    envelope = QJsonDocument(QJsonObject{{"signed", QString::fromUtf8(text)},
                                         {"sig", base64(sig, sizeof sig)}})
                   .toJson(QJsonDocument::Compact);
    if (envelope.size() >= kListBytes) break;
  }
  sodium_memzero(sk, sizeof sk);
  return envelope;
}

void BM_OpenSignedList(benchmark::State& state) {
  kolv::ReleaseList::standKeys() = QStringList{g_listKey};
  for (auto _ : state) {
    std::optional<kolv::ReleaseList> list = kolv::ReleaseList::open(g_list);
    if (!list) {
      state.SkipWithError("the list did not open");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * g_list.size());
}

void BM_Sha256Qt(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(QCryptographicHash::hash(g_list, QCryptographicHash::Sha256));
  state.SetBytesProcessed(state.iterations() * g_list.size());
}

void BM_Sha256Sodium(benchmark::State& state) {
  unsigned char out[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(g_list.constData()),
                       quint64(g_list.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * g_list.size());
}

BENCHMARK(BM_OpenSignedList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256Qt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256Sodium)->Unit(benchmark::kMicrosecond);

// The parts of open, each alone, to see where its time goes; the envelope
// also as Qt's parser reads it, for comparison.
void BM_PartEnvelopeQt(benchmark::State& state) {
  for (auto _ : state) {
    const QJsonDocument d = QJsonDocument::fromJson(g_list);
    benchmark::DoNotOptimize(d.object().value("signed").toString().toUtf8());
  }
}

void BM_PartEnvelopeRapid(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
        g_list.constData(), size_t(g_list.size()));
    const rapidjson::Value& v = d["signed"];
    benchmark::DoNotOptimize(QByteArray(v.GetString(), qsizetype(v.GetStringLength())));
  }
}

void BM_PartVerifyOnce(benchmark::State& state) {
  const QJsonObject o = QJsonDocument::fromJson(g_list).object();
  const QByteArray message = o.value("signed").toString().toUtf8();
  const QByteArray sig = QByteArray::fromBase64(o.value("sig").toString().toLatin1());
  const QByteArray key = QByteArray::fromBase64(g_listKey.toLatin1());
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        reinterpret_cast<const unsigned char*>(sig.constData()),
        reinterpret_cast<const unsigned char*>(message.constData()), quint64(message.size()),
        reinterpret_cast<const unsigned char*>(key.constData())));
}

void BM_PartParseInner(benchmark::State& state) {
  const QByteArray message =
      QJsonDocument::fromJson(g_list).object().value("signed").toString().toUtf8();
  for (auto _ : state) benchmark::DoNotOptimize(QJsonDocument::fromJson(message).object());
}

BENCHMARK(BM_PartEnvelopeQt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PartEnvelopeRapid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PartVerifyOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PartParseInner)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The download

QString installerUrl() { return g_double->address(1) + "/files/" + kInstallerName; }

// Processor seconds of this process (every thread), or of the children it
// has waited for (curl, tee, sha256sum, bash), so far.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct CurlTimes {
  double fetch;  // curl alone
  double check;  // sha256sum of its file after it, and the file's removal
  double cpu;    // curl's processor seconds
};

// curl fetching the installer into a file, then sha256sum of that file and
// its removal; the seconds of each from the start of its process to its end
// (curl's own connect and TLS too), or none.
std::optional<CurlTimes> curlOnce() {
  const QString out = g_root + "/curl/" + kInstallerName;
  QDir().mkpath(g_root + "/curl");
  QFile::remove(out);
  QProcess curl;
  curl.setProgram("curl");
  curl.setArguments({"-sS", "--fail", "--cacert", g_double->caPath(), "-o", out, installerUrl()});
  curl.setStandardOutputFile(QProcess::nullDevice());
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  const Steady::time_point start = Steady::now();
  curl.start();
  const bool ran = curl.waitForFinished(120'000);
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
  const bool whole = QFileInfo(out).size() == kInstallerBytes;
  if (!ran || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0 || !whole) {
    QFile::remove(out);
    return std::nullopt;
  }
  QProcess sum;
  sum.setProgram("sha256sum");
  sum.setArguments({out});
  const Steady::time_point sumStart = Steady::now();
  sum.start();
  const bool summed = sum.waitForFinished(120'000);
  const bool right = sum.readAllStandardOutput().startsWith(g_installerSha.toLatin1());
  // The app's side removes its file in the time it is given (its check
  // fails on purpose, and a failed file goes): so does this side.
  QFile::remove(out);
  const double sumSeconds = std::chrono::duration<double>(Steady::now() - sumStart).count();
  if (!summed || sum.exitStatus() != QProcess::NormalExit || sum.exitCode() != 0 || !right)
    return std::nullopt;
  return CurlTimes{seconds, sumSeconds, cpu};
}

// curl | tee file | sha256sum in one pipeline: the digest taken while the
// bytes come, as the app takes it; the seconds from the start to the end of
// the whole pipeline, or none.
std::optional<double> curlStreamedOnce() {
  const QString out = g_root + "/curl/" + kInstallerName;
  QDir().mkpath(g_root + "/curl");
  QFile::remove(out);
  QProcess pipeline;
  pipeline.setProgram("bash");
  // The paths go as arguments, never into the script's text.
  pipeline.setArguments({"-o", "pipefail", "-c", R"(curl -sS --fail --cacert "$1" "$2" | tee "$3" | sha256sum)",
                         "bench", g_double->caPath(), installerUrl(), out});
  const Steady::time_point start = Steady::now();
  pipeline.start();
  const bool ran = pipeline.waitForFinished(120'000);
  const bool right = pipeline.readAllStandardOutput().startsWith(g_installerSha.toLatin1());
  const bool whole = QFileInfo(out).size() == kInstallerBytes;
  QFile::remove(out);
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (!ran || pipeline.exitStatus() != QProcess::NormalExit || pipeline.exitCode() != 0 || !right || !whole)
    return std::nullopt;
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::optional<double> g_appRate;
std::optional<double> g_curlRate;
std::optional<double> g_appCheckedRate;
std::optional<double> g_curlCheckedRate;
std::optional<double> g_curlStreamedRate;
// Processor seconds of one download, median over the iterations: the app's
// whole operation (list, download, digest), curl alone, and the pipeline.
std::optional<double> g_appCpu, g_curlCpu, g_streamedCpu;

// A thread that notes when a file first holds `bytes`, looking every
// millisecond; the app's event loop is left alone.
class SizeWatch {
 public:
  SizeWatch(QString path, qint64 bytes)
      : path_(QFile::encodeName(path)), bytes_(bytes), thread_([this] { run(); }) {}
  ~SizeWatch() {
    stop_ = true;
    thread_.join();
  }
  std::optional<Steady::time_point> reached() const {
    if (!seen_) return std::nullopt;
    return at_;
  }

 private:
  void run() {
    while (!stop_) {
      struct stat st {};
      if (stat(path_.constData(), &st) == 0 && st.st_size >= bytes_) {
        at_ = Steady::now();
        seen_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  QByteArray path_;
  qint64 bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  Steady::time_point at_;
  std::thread thread_;
};

// installUpdate as the update card starts it: the signed list fetched from
// the double, then the download. The signed digest is deliberately not the
// file's, so the check after the download removes it and nothing is handed
// over; the download itself is the product's. Timed from the call until the
// file holds every byte (seen by SizeWatch), so the digest check, which
// follows, is not counted; the whole operation is reported beside it.
// Each iteration runs curl too, so both see the same load on the machine.
void BM_AppDownload(benchmark::State& state) {
  kolv::ReleaseList::standKeys() = QStringList{g_doubleKey};
  const QJsonObject entry{{"build", 60},
                          {"version", "1.5.0"},
                          {"file", kInstallerName},
                          {"sha256", QString(64, 'a')},
                          {"size", kInstallerBytes}};
  QJsonObject doc{{"format", 1}, {"made", 10}, {"linux", entry}};
  doc.insert("mirrors",
             QJsonArray{QJsonObject{{"file", g_double->address(1) + "/files/{file}"}}});
  g_double->control("POST", "/releases/list",
                    QJsonObject{{"document", doc}, {"key", "run"}, {"path", "/app/releases.json"}});

  kolv::Device d;
  d.os = "Linux";
  d.abi = "x64";
  d.appVersion = "1.4.2";
  d.build = 50;
  d.store = "site";
  const QString data = g_root + "/app";
  double whole = 0;
  std::vector<double> appTimes;
  std::vector<double> curlTimes;
  std::vector<double> appWholeTimes;
  std::vector<double> curlCheckedTimes;
  std::vector<double> streamedTimes;
  std::vector<double> appCpu, curlCpu, streamedCpu;
  auto curlCounted = [&] {
    std::optional<CurlTimes> t = curlOnce();
    if (t) curlCpu.push_back(t->cpu);
    return t;
  };
  for (auto _ : state) {
    // curl first on even iterations, after the app on odd ones, so neither
    // always follows the other's file.
    if (state.iterations() % 2 == 0) {
      const std::optional<CurlTimes> curlSeconds = curlCounted();
      if (!curlSeconds) {
        state.SkipWithError("curl or sha256sum failed");
        break;
      }
      curlTimes.push_back(curlSeconds->fetch);
      curlCheckedTimes.push_back(curlSeconds->fetch + curlSeconds->check);
    }
    auto model = std::make_unique<kolv::AppModel>(kolv::Clock::system());
    model->device.set(std::make_shared<const kolv::Device>(d));
    model->store.set(std::shared_ptr<kolv::Store>(kolv::test::await(
        kolv::Store::open(std::make_unique<kolv::MemoryKeychain>(), data))));
    model->api.set(std::make_shared<kolv::Api>(d.userAgent(), QStringList{g_double->address(0)},
                                               "x64", "id", "Linux"));
    model->release = kolv::releases::releaseOf(entry);
    const QString path =
        kolv::test::await(model->store->cacheFile(kolv::DesktopVpn::updateName()));
    QFile::remove(path);

    std::optional<Steady::time_point> done;
    Steady::time_point start;
    Steady::time_point end;
    {
      SizeWatch watch(path, kInstallerBytes);
      const double cpuBefore = cpuSeconds(RUSAGE_SELF);
      start = Steady::now();
      kolv::test::await(model->installUpdateAsync());
      end = Steady::now();
      done = watch.reached();
      // The watch's own looks every millisecond are counted too: small.
      appCpu.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
    }
    // The digest check must be what failed: anything else means no download.
    const bool checked =
        model->updateError && model->updateError->contains("другая контрольная сумма");
    if (!done || !checked) {
      const std::string why =
          ("no complete download: " + model->updateError.value_or("no error")).toStdString();
      state.SkipWithError(why.c_str());
      break;
    }
    appTimes.push_back(std::chrono::duration<double>(*done - start).count());
    state.SetIterationTime(appTimes.back());
    appWholeTimes.push_back(std::chrono::duration<double>(end - start).count());
    whole += appWholeTimes.back();
    QFile::remove(path);
    if (curlTimes.size() < appTimes.size()) {
      const std::optional<CurlTimes> curlSeconds = curlCounted();
      if (!curlSeconds) {
        state.SkipWithError("curl or sha256sum failed");
        break;
      }
      curlTimes.push_back(curlSeconds->fetch);
      curlCheckedTimes.push_back(curlSeconds->fetch + curlSeconds->check);
    }
    const double streamedBefore = cpuSeconds(RUSAGE_CHILDREN);
    const std::optional<double> streamed = curlStreamedOnce();
    streamedCpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - streamedBefore);
    if (!streamed) {
      state.SkipWithError("curl | tee | sha256sum failed");
      break;
    }
    streamedTimes.push_back(*streamed);
  }
  state.counters["whole_op_s"] =
      benchmark::Counter(whole, benchmark::Counter::kAvgIterations);
  if (!appTimes.empty() && appTimes.size() == curlTimes.size()) {
    g_appRate = double(kInstallerBytes) / 1e6 / median(appTimes);
    g_curlRate = double(kInstallerBytes) / 1e6 / median(curlTimes);
    state.counters["app_MBps"] = *g_appRate;
    state.counters["curl_MBps"] = *g_curlRate;
    g_appCheckedRate = double(kInstallerBytes) / 1e6 / median(appWholeTimes);
    g_curlCheckedRate = double(kInstallerBytes) / 1e6 / median(curlCheckedTimes);
    if (!streamedTimes.empty()) g_curlStreamedRate = double(kInstallerBytes) / 1e6 / median(streamedTimes);
    if (!appCpu.empty() && !curlCpu.empty() && !streamedCpu.empty()) {
      g_appCpu = median(appCpu);
      g_curlCpu = median(curlCpu);
      g_streamedCpu = median(streamedCpu);
    }
  }
  state.SetBytesProcessed(state.iterations() * kInstallerBytes);
}

BENCHMARK(BM_AppDownload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

// Keeps each benchmark's time per iteration (in its own unit) for the ratios.
class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> median(const std::string& name) const {
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (sodium_init() < 0) return 1;
  // Private folders, removed at the end; nothing of the person's is touched.
  QTemporaryDir root;
  if (!root.isValid()) return 1;
  g_root = root.path();
  for (const char* d : {"home", "data", "config", "cache"}) QDir(g_root).mkpath(d);
  qputenv("HOME", (g_root + "/home").toUtf8());
  qputenv("XDG_DATA_HOME", (g_root + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (g_root + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (g_root + "/cache").toUtf8());

  kolv::testing::ServiceDouble fake(3);
  g_double = &fake;
  qputenv("KOLV_TEST_CA", fake.caPath().toUtf8());
  qputenv("KOLV_API_MIRRORS", fake.addresses().join(',').toUtf8());
  qputenv("KOLV_RELEASE_LIST", (fake.address(2) + "/lists/builtin.json").toUtf8());
  g_doubleKey = fake.control("GET", "/releases/key").value("key").toString();
  fake.control("POST", "/releases/reset");
  const QJsonObject file = fake.control(
      "POST", "/releases/file", QJsonObject{{"name", kInstallerName}, {"size", kInstallerBytes}});
  g_installerSha = file.value("sha256").toString();

  g_list = makeSignedList();
  std::printf("signed list: %lld bytes; installer: %lld bytes\n", qint64(g_list.size()),
              kInstallerBytes);

  benchmark::Initialize(&argc, argv);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();

  const auto open = keeper.median("BM_OpenSignedList");
  const auto qt = keeper.median("BM_Sha256Qt");
  const auto sodium = keeper.median("BM_Sha256Sodium");
  if (open && qt && sodium)
    std::printf("open / SHA-256: %.2fx of Qt's, %.2fx of libsodium's (goal: within 3x)\n",
                *open / *qt, *open / *sodium);
  // A test list is checked against the two built-in keys before its own; a
  // genuine one signed with the first built-in key is checked once.
  const auto once = keeper.median("BM_PartVerifyOnce");
  if (open && qt && sodium && once)
    std::printf("  with one key tried, as a genuine list: %.2fx of Qt's, %.2fx of libsodium's\n",
                (*open - 2 * *once) / *qt, (*open - 2 * *once) / *sodium);
  if (g_appRate && g_curlRate)
    std::printf("download: app %.0f MB/s, curl %.0f MB/s, app/curl %.2fx (goal: at least 0.9x)\n",
                *g_appRate, *g_curlRate, *g_appRate / *g_curlRate);
  if (g_appCheckedRate && g_curlCheckedRate)
    std::printf(
        "download and check: app %.0f MB/s, curl + sha256sum %.0f MB/s, %.2fx (goal: at least "
        "0.9x)\n",
        *g_appCheckedRate, *g_curlCheckedRate, *g_appCheckedRate / *g_curlCheckedRate);
  if (g_appCheckedRate && g_curlStreamedRate)
    std::printf("download and check: app %.0f MB/s, curl | tee | sha256sum (digest while fetching) %.0f MB/s, %.2fx\n",
                *g_appCheckedRate, *g_curlStreamedRate, *g_appCheckedRate / *g_curlStreamedRate);
  if (g_appCpu && g_curlCpu && g_streamedCpu)
    std::printf("processor time a download: app (list, download, digest) %.0f ms, curl alone %.0f ms, "
                "curl | tee | sha256sum %.0f ms\n",
                *g_appCpu * 1e3, *g_curlCpu * 1e3, *g_streamedCpu * 1e3);
  g_double = nullptr;
  return 0;
}
