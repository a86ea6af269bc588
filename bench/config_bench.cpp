// The configuration builder and the probe planner over a large subscription:
// every location is planned at each latency measurement, and any may be built.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/config/ping.h"
#include "app/config/tun_config.h"

namespace {

using kolv::json::Value;

// Generates 5000 distinct locations as JSON text, decodes them once into a shared list, and times
// how long it takes to copy, build from or plan the whole list. outbound() supplies the proxies
// that location() embeds, and subscription() decodes and keeps the results. The benchmarks only
// read that list, so they can run in any order or be filtered. One iteration covers the full list,
// so a time of 50 ms means 10 µs per location.
constexpr int kLocations = 5000;

// The location and proxy numbers go into the address, so location 7's proxy 3 is n7-3.example.net.
// The object ends without a comma; the caller adds the separator.
std::string outbound(int loc, int i) {
  // Adding loc to 100000000000 keeps the id's last group at twelve digits, as a UUID needs:
  // location 7 ends in 100000000007.
  return R"({"tag":"proxy-)" + std::to_string(i) +
         R"(","protocol":"vless","settings":{"vnext":[{"address":"n)" + std::to_string(loc) + "-" +
         std::to_string(i) +
         R"(.example.net","port":443,"users":[{"id":"6f1c2b6e-8a7d-4c1e-9a3b-)" +
         std::to_string(100000000000 + loc) +
         R"(","encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality",)"
         R"("realitySettings":{"serverName":"www.example.com","fingerprint":"chrome","publicKey":"k)" +
         std::to_string(loc) +
         R"(","shortId":"0123abcd"}},"mux":{"enabled":false,"concurrency":-1}})";
}

// A location as a large subscription carries it: several proxies behind a
// balancer with backup costs and a loopback fallback, and a ru-direct rule.
std::string location(int loc) {
  std::string domains;
  // The comma goes before each entry but the first, so the list can be closed directly with a
  // bracket.
  for (int d = 0; d < 30; ++d)
    domains += std::string(d ? "," : "") + "\"domain:site" + std::to_string(d) + ".ru\"";
  std::string outs;
  // Each proxy is followed by a comma, the last one too, because the lb outbound comes after them
  // in the array.
  for (int i = 0; i < 6; ++i) outs += outbound(loc, i) + ",";
  // Rule order matters, as the first match wins: traffic that falls back through lb re-enters as
  // fallback-in and must meet the spare rule before the last one, which takes all TCP and UDP and
  // would send it to main again. The number under "big" is past the signed 64-bit range and has no
  // exact double.
  return R"({"remarks":"Локация )" + std::to_string(loc) + R"(","meta":{"id":)" +
         std::to_string(loc) +
         R"(,"big":12345678901234567890},"log":{"loglevel":"warning"},)"
         R"("inbounds":[{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
         R"("settings":{"udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls"]}},)"
         R"({"tag":"http","port":10809,"listen":"127.0.0.1","protocol":"http"}],)"
         R"("outbounds":[)" +
         outs +
         R"({"tag":"lb","protocol":"loopback","settings":{"inboundTag":"fallback-in"}},)"
         R"({"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],)"
         R"("routing":{"domainStrategy":"IPIfNonMatch","balancers":[)"
         R"({"tag":"main","selector":["proxy-"],"fallbackTag":"lb","strategy":{"type":"leastPing","settings":{"costs":[)"
         R"({"regexp":true,"match":"proxy-[45]$","value":1000000},{"match":"proxy-3","value":10}]}}},)"
         R"({"tag":"spare","selector":["proxy-4","proxy-5"]}],"rules":[)"
         R"({"type":"field","domain":[)" +
         domains +
         R"(],"outboundTag":"direct"},)"
         R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"},)"
         R"({"type":"field","protocol":["bittorrent"],"outboundTag":"block"},)"
         R"({"type":"field","inboundTag":["fallback-in"],"balancerTag":"spare"},)"
         R"({"type":"field","inboundTag":["socks","http"],"balancerTag":"main"},)"
         R"({"type":"field","network":"tcp,udp","balancerTag":"main"}]},)"
         R"("dns":{"servers":["1.1.1.1",{"address":"77.88.8.8","domains":["domain:ru"]}]},)"
         R"("policy":{"levels":{"0":{"handshake":4,"connIdle":300}}}})";
}

const std::vector<Value>& subscription() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<Value> locations = [] {
    std::vector<Value> out;
    out.reserve(kLocations);
    // The decoded result is dereferenced unchecked, so an edit to the text above must keep it
    // valid JSON.
    for (int i = 0; i < kLocations; ++i) out.push_back(*kolv::json::decode(location(i)));
    return out;
  }();
  return locations;
}

// What a copy cost before values shared their containers: every node
// allocated again. The reference for the builder and the planner.
Value plainCopy(const Value& v) {
  // Recurses into every element, so the call depth follows the nesting of the value.
  if (v.isArray()) {
    kolv::json::Array out;
    out.reserve(v.items().size());
    for (const Value& e : v.items()) out.push_back(plainCopy(e));
    return out;
  }
  if (v.isObject()) {
    kolv::json::Object out;
    out.reserve(v.members().size());
    // Members are appended in the order they are read, so the copy keeps the order of the keys.
    for (const auto& [k, e] : v.members()) out.emplace_back(k, plainCopy(e));
    return out;
  }
  // Neither array nor object: a leaf, which ends the recursion with an ordinary copy.
  return v;
}

void PlainCopyLocations(benchmark::State& state) {
  // Fetched before the timed loop, so generating and decoding the list is not counted in whichever
  // benchmark runs first.
  const auto& locations = subscription();
  for (auto _ : state) {
    for (const Value& l : locations) {
      // The copy dies at the end of each step, so freeing its nodes is timed as well.
      Value copy = plainCopy(l);
      benchmark::DoNotOptimize(copy);
    }
  }
  // Counts locations rather than passes, so the reported rate is locations per second.
  state.SetItemsProcessed(state.iterations() * kLocations);
}
BENCHMARK(PlainCopyLocations)->Unit(benchmark::kMillisecond);

// A copy as callers make it.
void CopyLocations(benchmark::State& state) {
  const auto& locations = subscription();
  for (auto _ : state) {
    for (const Value& l : locations) {
      // Same loop as PlainCopyLocations but for this line, so the two times compare directly.
      Value copy = l;
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLocations);
}
BENCHMARK(CopyLocations)->Unit(benchmark::kMillisecond);

// What one latency measurement and the connect that follows ask for.
void DesktopConfigAndPingTurns(benchmark::State& state) {
  const auto& locations = subscription();
  for (auto _ : state) {
    for (const Value& l : locations) {
      // Same arguments as DesktopConfigTun, so this time can be set against the sum of that
      // benchmark and PingTurns.
      benchmark::DoNotOptimize(kolv::tun_config::desktopConfig(l, false, false));
      benchmark::DoNotOptimize(kolv::ping::pingTurns(l));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLocations);
}
BENCHMARK(DesktopConfigAndPingTurns)->Unit(benchmark::kMillisecond);

// The builder alone, with the second argument false; DesktopConfigProxy differs only in passing
// true, so a gap between them comes from that flag.
void DesktopConfigTun(benchmark::State& state) {
  const auto& locations = subscription();
  for (auto _ : state) {
    for (const Value& l : locations)
      benchmark::DoNotOptimize(kolv::tun_config::desktopConfig(l, false, false));
  }
  state.SetItemsProcessed(state.iterations() * kLocations);
}
BENCHMARK(DesktopConfigTun)->Unit(benchmark::kMillisecond);

void DesktopConfigProxy(benchmark::State& state) {
  const auto& locations = subscription();
  for (auto _ : state) {
    for (const Value& l : locations)
      benchmark::DoNotOptimize(kolv::tun_config::desktopConfig(l, true, false));
  }
  state.SetItemsProcessed(state.iterations() * kLocations);
}
BENCHMARK(DesktopConfigProxy)->Unit(benchmark::kMillisecond);

void PingTurns(benchmark::State& state) {
  const auto& locations = subscription();
  for (auto _ : state) {
    // The planner gets the location as decoded, not the builder's output.
    for (const Value& l : locations) benchmark::DoNotOptimize(kolv::ping::pingTurns(l));
  }
  state.SetItemsProcessed(state.iterations() * kLocations);
}
BENCHMARK(PingTurns)->Unit(benchmark::kMillisecond);

}  // namespace
