// AppModel: the latency of every usable location, measured through the
// daemon in up to four turns, probes shared by their JSON text. The plan
// of a whole list is made on a worker thread.
#include <qcoro/qcorofuture.h>

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/config/ping.h"
#include "app/model/model.h"
#include "app/records/subscription.h"

namespace kolv {

std::string AppModel::outboundKey(const json::Value& outbound) {
  json::Value plain = outbound;
  plain.erase("tag");
  return json::encode(plain);
}

QList<Location> AppModel::pingCandidates() const {
  QList<Location> out;
  if (!subData) return out;
  for (const Location& l : subData->locations)
    if (!wlpStub(l)) out << l;
  return out;
}

void AppModel::refreshAndMeasure() { unawaited(refreshAndMeasureAsync(), "refresh"); }

QCoro::Task<> AppModel::refreshAndMeasureAsync() {
  co_await refreshAsync();
  co_await measurePingsAsync(true);
}

void AppModel::measurePings(bool again) { unawaited(measurePingsAsync(again), "pings"); }

namespace {

// Which outbounds to probe for every location, by name in first-seen order
// (a later location of the same name wins), each distinct outbound kept once.
struct Plan {
  struct Probe {
    uint32_t outbound;  // in outbounds
    uint32_t key;       // probes of one key are one probe
  };
  QStringList names;
  std::vector<std::vector<std::vector<Probe>>> turns;  // per name, per turn
  std::vector<json::Value> outbounds;
  uint32_t keys = 0;
  std::exception_ptr error;  // why a location could not be planned
};

Plan plan(const QList<Location>& candidates) {
  Plan p;
  QHash<QString, qsizetype> nameAt;
  std::unordered_map<std::string, uint32_t> outboundAt, keyAt;
  try {
    for (const Location& l : candidates) {
      const std::vector<ping::Turn> turns = ping::pingTurns(l.config());
      std::vector<std::vector<Plan::Probe>> mine(turns.size());
      for (size_t i = 0; i < turns.size(); ++i)
        for (const json::Value& outbound : turns[i]) {
          const auto o =
              outboundAt.try_emplace(json::encode(outbound), uint32_t(p.outbounds.size()));
          if (o.second) p.outbounds.push_back(outbound);
          const auto k = keyAt.try_emplace(AppModel::outboundKey(outbound), p.keys);
          if (k.second) ++p.keys;
          mine[i].push_back({o.first->second, k.first->second});
        }
      const auto at = nameAt.constFind(l.remarks);
      if (at != nameAt.constEnd()) {
        p.turns[size_t(*at)] = std::move(mine);
        continue;
      }
      nameAt.insert(l.remarks, p.names.size());
      p.names << l.remarks;
      p.turns.push_back(std::move(mine));
    }
  } catch (...) {
    // Thrown again on the model's thread, as if planned there.
    p.error = std::current_exception();
  }
  return p;
}

// On a worker thread: a list of thousands is parsed there, not in the
// window's turn of its loop.
QCoro::Task<std::shared_ptr<const Plan>> planAside(QList<Location> candidates) {
  auto promise = std::make_shared<QPromise<std::shared_ptr<const Plan>>>();
  QFuture<std::shared_ptr<const Plan>> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, candidates = std::move(candidates)] {
    promise->addResult(std::make_shared<const Plan>(plan(candidates)));
    promise->finish();
  });
  co_return co_await future;
}

}  // namespace

QCoro::Task<> AppModel::measurePingsAsync(bool again) {
  const QList<Location> candidates = pingCandidates();
  if (pinging || candidates.isEmpty()) co_return;
  if (!again && pingAt && pingAt->msecsTo(clock_.now()) < 180'000) {
    bool all = true;
    for (const Location& l : candidates) all = all && pingMs.contains(l.remarks);
    if (all) co_return;
  }
  pinging = true;
  notify();
  QHash<QString, int> results;
  try {
    const std::shared_ptr<const Plan> planned = co_await planAside(candidates);
    const Plan& p = *planned;
    if (p.error) std::rethrow_exception(p.error);
    for (size_t i = 0; i < 4; ++i) {
      std::vector<size_t> these;
      for (size_t n = 0; n < size_t(p.names.size()); ++n)
        if (!results.contains(p.names[qsizetype(n)]) && p.turns[n].size() > i) these.push_back(n);
      if (these.empty()) break;
      json::Array probes;
      std::vector<qsizetype> place(p.keys, -1);
      for (size_t n : these)
        for (const Plan::Probe& probe : p.turns[n][i])
          if (place[probe.key] < 0) {
            place[probe.key] = qsizetype(probes.size());
            probes.push_back(p.outbounds[probe.outbound]);
          }
      const size_t count = probes.size();
      QList<int> answers = co_await Vpn::ping(std::move(probes));
      if (size_t(answers.size()) != count) answers = QList<int>(qsizetype(count), -1);
      for (size_t n : these) {
        std::optional<int> best;
        for (const Plan::Probe& probe : p.turns[n][i]) {
          const int ms = answers.at(place[probe.key]);
          if (ms >= 0 && (!best || ms < *best)) best = ms;
        }
        if (best) results.insert(p.names[qsizetype(n)], *best);
      }
      // Results show turn by turn, in a new map.
      QHash<QString, int> shown = pingMs;
      for (auto it = results.begin(); it != results.end(); ++it) shown.insert(it.key(), it.value());
      pingMs = std::move(shown);
      notify();
    }
    QHash<QString, int> complete;
    for (const QString& n : p.names) complete.insert(n, results.value(n, -1));
    pingMs = std::move(complete);
    pingAt = clock_.now();
  } catch (const std::runtime_error& e) {
    qCWarning(logModel).noquote() << "ping: " + QString::fromUtf8(e.what());
  }
  pinging = false;
  notify();
}

}  // namespace kolv
