// AppModel: the latency of every usable location, measured through the
// daemon in up to four turns, probes shared by their JSON text.
#include <QDebug>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "app/model/model.h"
#include "app/config/ping.h"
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
  // By name, in first-seen order; a later location of the same name wins.
  QStringList names;
  std::map<QString, std::vector<ping::Turn>> turns;
  QHash<QString, int> results;
  try {
    for (const Location& l : candidates) {
      if (!turns.count(l.remarks)) names << l.remarks;
      turns[l.remarks] = ping::pingTurns(l.config());
    }
    for (size_t i = 0; i < 4; ++i) {
      QStringList these;
      for (const QString& n : names)
        if (!results.contains(n) && turns[n].size() > i) these << n;
      if (these.isEmpty()) break;
      json::Array probes;
      std::map<std::string, size_t> place;
      for (const QString& n : these)
        for (const json::Value& outbound : turns[n][i]) {
          const std::string key = outboundKey(outbound);
          if (place.emplace(key, probes.size()).second) probes.push_back(outbound);
        }
      const size_t count = probes.size();
      QList<int> answers = co_await Vpn::ping(std::move(probes));
      if (size_t(answers.size()) != count) answers = QList<int>(qsizetype(count), -1);
      for (const QString& n : these) {
        std::optional<int> best;
        for (const json::Value& outbound : turns[n][i]) {
          const int ms = answers.at(qsizetype(place.at(outboundKey(outbound))));
          if (ms >= 0 && (!best || ms < *best)) best = ms;
        }
        if (best) results.insert(n, *best);
      }
      // Results show turn by turn, in a new map.
      QHash<QString, int> shown = pingMs;
      for (auto it = results.begin(); it != results.end(); ++it) shown.insert(it.key(), it.value());
      pingMs = std::move(shown);
      notify();
    }
    QHash<QString, int> complete;
    for (const QString& n : names) complete.insert(n, results.value(n, -1));
    pingMs = std::move(complete);
    pingAt = clock_.now();
  } catch (const std::runtime_error& e) {
    qDebug().noquote() << "ping: " + QString::fromUtf8(e.what());
  }
  pinging = false;
  notify();
}

}  // namespace kolv
