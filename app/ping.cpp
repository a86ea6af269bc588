/*
 * Works out from a configuration which outbounds to probe, grouped in turns that follow the
 * routing's order of preference. Building a Planner indexes outbounds, rules and balancers as
 * pointers into the configuration, which must stay alive and unchanged while the Planner is used.
 * Its turns() then tries the rules from last to first: wayOf() resolves a rule's tags to a
 * balancer or an outbound, and follow() turns that into turns, moving along the balancers'
 * fallbacks. If no rule yields anything, the first outbound that passes proxy() is used alone.
 */
#include "ping.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "app/regex_conf.h"

namespace kolv::ping {

namespace {

using json::Type;
using json::Value;

constexpr int kMaxLoopbacks = 5;  // a fifth loopback in a chain leads nowhere
// With these limits a plan holds at most 3 + 2 + 2 + 2 = 9 outbounds.
constexpr size_t kMaxTurns = 4;
constexpr size_t kFirstTurn = 3;
constexpr size_t kLaterTurn = 2;
// A balancer cost of this value or more marks an outbound as a backup.
constexpr double kBackupCost = 1000000;

// What a routing decision leads to.
struct Way {
  const Value* object;  // the balancer or the outbound in the configuration
  bool balancer;
};

// A tag of a rule: a text, or missing.
const std::string* tagOf(const Value& rule, std::string_view key) {
  const Value* v = conf::optional(rule, key, Type::String, "routing.rules.");
  return v ? &v->str() : nullptr;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class Planner {
 public:
  explicit Planner(const Value& config) {
    if (!config.isObject()) {
      throw TypeError(std::string("the configuration is ") + json::typeName(config.type()) +
                      ", not an object");
    }
    if (const Value* list = conf::optional(config, "outbounds", Type::Array)) {
      for (const Value& o : list->items()) {
        const std::string* tag = o.isObject() ? conf::text(o, "tag") : nullptr;
        if (!tag) continue;
        // With tags a, b, a the list keeps two entries: a, pointing to the third object, then b.
        // The order matters, since members() and the last resort in turns() take outbounds from
        // the front.
        auto [it, fresh] = outboundAt_.try_emplace(*tag, outbounds_.size());
        if (fresh) {
          outbounds_.emplace_back(*tag, &o);
        } else {
          outbounds_[it->second].second = &o;  // a later one wins, in the earlier place
        }
      }
    }
    const Value* routing = conf::optional(config, "routing", Type::Object);
    // Without routing there are no rules, so turns() goes straight to its last resort.
    if (!routing) return;
    if (const Value* list = conf::optional(*routing, "rules", Type::Array, "routing.")) {
      for (const Value& r : list->items())
        if (r.isObject()) rules_.push_back(&r);
    }
    if (const Value* list = conf::optional(*routing, "balancers", Type::Array, "routing.")) {
      for (const Value& b : list->items()) {
        if (!b.isObject()) continue;
        if (const std::string* tag = conf::text(b, "tag")) balancers_[*tag] = &b;
      }
    }
  }

  std::vector<Turn> turns() {
    for (auto r = rules_.rbegin(); r != rules_.rend(); ++r) {
      // A rule bound to an inbound doesn't cover general traffic; it is reached only through a
      // loopback in wayOf().
      if ((*r)->has("inboundTag")) continue;
      std::vector<Turn> t = follow(wayOf(tagOf(**r, "balancerTag"), tagOf(**r, "outboundTag"), 0));
      if (!t.empty()) return t;
    }
    for (const auto& [tag, o] : outbounds_)
      if (proxy(*o)) return {Turn{*o}};
    return {};
  }

 private:
  // A balancer tag takes precedence: if it is unknown the way ends there, even when the rule also
  // has an outbound tag. depth counts the loopbacks already passed, so a loop of them ends at the
  // limit instead of recursing forever.
  std::optional<Way> wayOf(const std::string* balancerTag, const std::string* outboundTag,
                           int depth) {
    if (depth >= kMaxLoopbacks) return std::nullopt;
    if (balancerTag) {
      auto it = balancers_.find(*balancerTag);
      if (it == balancers_.end()) return std::nullopt;
      return Way{it->second, true};
    }
    if (!outboundTag) return std::nullopt;
    auto at = outboundAt_.find(*outboundTag);
    if (at == outboundAt_.end()) return std::nullopt;
    const Value* o = outbounds_[at->second].second;
    if (!conf::textIs(*o, "protocol", "loopback")) return Way{o, false};

    // A loopback hands its traffic back to routing as coming from an inbound.
    const Value* settings = conf::optional(*o, "settings", Type::Object, "outbounds.");
    const Value* inbound = settings ? settings->find("inboundTag") : nullptr;
    if (!inbound) return std::nullopt;
    // The first rule in list order that names the inbound decides, unlike the backward walk in
    // turns(). If its tags lead nowhere, later rules are not tried.
    for (const Value* r : rules_) {
      const Value* tags = conf::optional(*r, "inboundTag", Type::Array, "routing.rules.");
      if (!tags || std::find(tags->items().begin(), tags->items().end(), *inbound) == tags->items().end())
        continue;
      return wayOf(tagOf(*r, "balancerTag"), tagOf(*r, "outboundTag"), depth + 1);
    }
    return std::nullopt;
  }

  std::vector<Turn> follow(std::optional<Way> way) {
    std::vector<Turn> turns;
    std::unordered_set<const Value*> used;
    while (way && turns.size() < kMaxTurns) {
      // Fallbacks can form a circle; meeting the same object again ends the walk.
      if (!used.insert(way->object).second) break;
      std::vector<const Value*> candidates =
          way->balancer ? members(*way->object) : std::vector<const Value*>{way->object};
      // The larger limit stays in force until a turn is actually recorded: if the first balancer
      // has nothing to probe, its fallback may still give three.
      const size_t limit = turns.empty() ? kFirstTurn : kLaterTurn;
      Turn turn;
      for (const Value* c : candidates) {
        if (turn.size() == limit) break;
        if (proxy(*c)) turn.push_back(*c);
      }
      if (!turn.empty()) turns.push_back(std::move(turn));
      const std::string* fallback =
          way->balancer ? conf::text(*way->object, "fallbackTag") : nullptr;
      // A fallback tag is looked up among outbounds only, so another balancer can be reached just
      // through a loopback. The loopback depth starts again at 0 here.
      way = fallback ? wayOf(nullptr, fallback, 0) : std::nullopt;
    }
    return turns;
  }

  std::vector<const Value*> members(const Value& balancer) {
    std::vector<const std::string*> prefixes;
    if (const Value* sel = conf::optional(balancer, "selector", Type::Array, "routing.balancers.")) {
      for (const Value& p : sel->items())
        if (p.isString()) prefixes.push_back(&p.str());
    }
    std::vector<std::pair<const std::string*, const Value*>> candidates;
    for (const auto& [tag, o] : outbounds_) {
      const std::string& t = tag;
      // Selectors are prefixes: "proxy" picks both "proxy" and "proxy-2". An empty prefix picks
      // every tag, while a balancer with no selectors picks none.
      if (std::any_of(prefixes.begin(), prefixes.end(),
                      [&](const std::string* p) { return startsWith(t, *p); }))
        candidates.emplace_back(&tag, o);
    }
    std::vector<const Value*> regular, all;
    for (const auto& [tag, o] : candidates) {
      all.push_back(o);
      if (!backup(balancer, *tag)) regular.push_back(o);
    }
    // Backups are left out only while a regular member exists; if all are backups, all of them are
    // returned.
    return regular.empty() ? all : regular;
  }

  // Whether the balancer's costs mark the outbound tag as a backup.
  bool backup(const Value& balancer, const std::string& tag) {
    const Value* strategy = conf::optional(balancer, "strategy", Type::Object, "routing.balancers.");
    const Value* settings =
        strategy ? conf::optional(*strategy, "settings", Type::Object, "routing.balancers.strategy.")
                 : nullptr;
    const Value* costs =
        settings ? conf::optional(*settings, "costs", Type::Array,
                                  "routing.balancers.strategy.settings.")
                 : nullptr;
    if (!costs) return false;
    for (const Value& c : costs->items()) {
      if (!c.isObject()) continue;
      const Value* value =
          conf::optional(c, "value", Type::Number, "routing.balancers.strategy.settings.costs.");
      if (!value || value->asDouble().value_or(0) < kBackupCost) continue;
      const Value* match = c.find("match");
      const Value* regexp = c.find("regexp");
      if (regexp && regexp->isBool() && regexp->boolean()) {
        // A match that is not a string serves as a pattern through its JSON text, so the number 12
        // becomes the pattern 12.
        std::string text = match && match->isString() ? match->str()
                                                      : json::encode(match ? *match : Value());
        if (pattern(text).search(tag)) return true;
      } else if (match && match->isString() && match->str() == tag) {
        return true;
      }
    }
    return false;
  }

  // Only what reaches the network by itself is probed.
  static bool proxy(const Value& outbound) {
    if (const std::string* p = conf::text(outbound, "protocol")) {
      if (*p == "freedom" || *p == "blackhole" || *p == "dns" || *p == "loopback") return false;
    }
    const Value* stream = outbound.find("streamSettings");
    const Value* sockopt = stream ? stream->find("sockopt") : nullptr;
    const Value* dialer = sockopt ? sockopt->find("dialerProxy") : nullptr;
    // An outbound that dials through another one is left out; an absent or null dialerProxy means
    // it connects directly.
    return !dialer || dialer->isNull();
  }

  // Each text is compiled once and kept, as backup() runs for every candidate tag. The returned
  // reference stays valid when more patterns are added, because an unordered_map doesn't move its
  // elements.
  const conf::Pattern& pattern(const std::string& text) {
    auto it = patterns_.find(text);
    if (it != patterns_.end()) return it->second;
    try {
      return patterns_.emplace(text, conf::Pattern::compile(text)).first->second;
    } catch (const std::invalid_argument& e) {
      throw TypeError("routing.balancers.strategy.settings.costs.match " + json::quote(text) +
                      " is not a pattern: " + e.what());
    }
  }

  std::vector<std::pair<std::string, const Value*>> outbounds_;  // by tag, in list order
  // Values are positions in outbounds_, which stay right because entries are only appended or
  // updated in place.
  std::unordered_map<std::string, size_t> outboundAt_;
  std::vector<const Value*> rules_;
  std::unordered_map<std::string, const Value*> balancers_;
  std::unordered_map<std::string, conf::Pattern> patterns_;
};

}  // namespace

std::vector<Turn> pingTurns(const json::Value& config) { return Planner(config).turns(); }

}  // namespace kolv::ping
