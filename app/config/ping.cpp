/*
 * Follows a location's routing from a rule to the outbounds behind it and groups those worth
 * probing into turns. A planner first indexes outbounds, rules and balancers by pointer, then
 * resolves tags to a way, expands the way into candidates, filters them and moves on to the
 * fallback. The indexes and string views refer to the caller's configuration, which has to stay
 * alive and unchanged while the plan is made. The finished turns hold values of their own.
 */
#include "ping.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

namespace kolv::ping {

namespace {

using json::Type;
using json::Value;

constexpr int kMaxLoopbacks = 5;  // a fifth loopback in a chain leads nowhere
// Together with the two limits below this caps a plan at 3 + 2 + 2 + 2 = 9 outbounds.
constexpr size_t kMaxTurns = 4;
constexpr size_t kFirstTurn = 3;
constexpr size_t kLaterTurn = 2;
constexpr double kBackupCost = 1000000;
// Patterns come from the service: bounded in length and in compiled size.
constexpr size_t kMaxPattern = 4096;  // characters
// One MiB. RE2 reports a pattern that needs more than this as an error, which pattern() turns into
// a TypeError.
constexpr int64_t kPatternMemory = 1 << 20;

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

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a tag shorter than the prefix compares unequal instead of
  // throwing.
  return s.substr(0, prefix.size()) == prefix;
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
        // Rules and selectors find outbounds by tag, so one without a text tag cannot be reached
        // and is left out of the final fallback in turns() too.
        if (!tag) continue;
        // For the tags a, b, a the list becomes a, b, where a points to the third object. Selector
        // order thus follows the first appearance, while the content comes from the last.
        auto [it, fresh] = outboundAt_.try_emplace(std::string_view(*tag), outbounds_.size());
        if (fresh) {
          outbounds_.emplace_back(*tag, &o);
        } else {
          outbounds_[it->second].second = &o;  // a later one wins, in the earlier place
        }
      }
    }
    const Value* routing = conf::optional(config, "routing", Type::Object);
    if (!routing) return;
    if (const Value* list = conf::optional(*routing, "rules", Type::Array, "routing.")) {
      for (const Value& r : list->items())
        if (r.isObject()) rules_.push_back(&r);
    }
    if (const Value* list = conf::optional(*routing, "balancers", Type::Array, "routing.")) {
      for (const Value& b : list->items()) {
        if (!b.isObject()) continue;
        // Among balancers with the same tag the last one replaces the others.
        if (const std::string* tag = conf::text(b, "tag")) balancers_[std::string_view(*tag)] = &b;
      }
    }
  }

  std::vector<Turn> turns() {
    // The search runs from the last rule backwards and passes over rules bound to inbounds. A rule
    // that leads to nothing that can be probed does not end it; the next earlier rule is tried.
    for (auto r = rules_.rbegin(); r != rules_.rend(); ++r) {
      if ((*r)->has("inboundTag")) continue;
      std::vector<Turn> t = follow(wayOf(tagOf(**r, "balancerTag"), tagOf(**r, "outboundTag"), 0));
      if (!t.empty()) return t;
    }
    // When no rule gives a turn, the first outbound in list order that can be probed becomes a
    // plan of its own.
    for (const auto& [tag, o] : outbounds_)
      if (proxy(*o)) return {Turn{*o}};
    return {};
  }

 private:
  std::optional<Way> wayOf(const std::string* balancerTag, const std::string* outboundTag,
                           int depth) {
    // Also ends loopbacks that point at each other, which would otherwise recurse without end.
    if (depth >= kMaxLoopbacks) return std::nullopt;
    // A balancer tag takes precedence. If it names no known balancer the rule leads nowhere, even
    // when it has an outbound tag as well.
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
    // Read without a check of its kind, because it is compared as a whole value with the entries
    // of each rule's list.
    const Value* inbound = settings ? settings->find("inboundTag") : nullptr;
    if (!inbound || inbound->isNull()) return std::nullopt;
    // Here the rules are read forwards, and the first that lists the tag decides. If that rule
    // leads nowhere, later ones are not tried.
    for (const Value* r : rules_) {
      const Value* tags = conf::optional(*r, "inboundTag", Type::Array, "routing.rules.");
      if (!tags ||
          std::find(tags->items().begin(), tags->items().end(), *inbound) == tags->items().end())
        continue;
      return wayOf(tagOf(*r, "balancerTag"), tagOf(*r, "outboundTag"), depth + 1);
    }
    return std::nullopt;
  }

  std::vector<Turn> follow(std::optional<Way> way) {
    std::vector<Turn> turns;
    std::vector<const Value*> used;  // by identity: equal copies are other ways
    // Each pass handles one way and then replaces it with its fallback. A way with nothing to
    // probe adds no turn, so it does not use up one of the four.
    while (way && turns.size() < kMaxTurns) {
      // Stops a circle, for example a balancer whose fallback is a loopback that routes back to
      // the same balancer.
      if (std::find(used.begin(), used.end(), way->object) != used.end()) break;
      used.push_back(way->object);
      std::vector<const Value*> candidates =
          way->balancer ? members(*way->object) : std::vector<const Value*>{way->object};
      // Depends on the turns made so far, not on the passes: if the first way gave nothing, its
      // fallback may still fill three places.
      const size_t limit = turns.empty() ? kFirstTurn : kLaterTurn;
      Turn turn;
      turn.reserve(std::min(limit, candidates.size()));
      for (const Value* c : candidates) {
        if (turn.size() == limit) break;
        if (proxy(*c)) turn.push_back(*c);
      }
      if (!turn.empty()) turns.push_back(std::move(turn));
      const std::string* fallback =
          way->balancer ? conf::text(*way->object, "fallbackTag") : nullptr;
      // The fallback is looked up as an outbound tag, so another balancer is reached just through
      // a loopback. A plain outbound has no fallback and ends the chain.
      way = fallback ? wayOf(nullptr, fallback, 0) : std::nullopt;
    }
    return turns;
  }

  // Selector entries are tag prefixes: "de" picks "de-1" and "de-2". Candidates keep the order of
  // the outbounds, not that of the selector, and this order decides who gets into a turn.
  std::vector<const Value*> members(const Value& balancer) {
    std::vector<std::string_view> prefixes;
    if (const Value* sel =
            conf::optional(balancer, "selector", Type::Array, "routing.balancers.")) {
      for (const Value& p : sel->items())
        if (p.isString()) prefixes.emplace_back(p.str());
    }
    std::vector<std::pair<std::string_view, const Value*>> candidates;
    for (const auto& [tag, o] : outbounds_) {
      std::string_view t = tag;
      if (std::any_of(prefixes.begin(), prefixes.end(),
                      [&](std::string_view p) { return startsWith(t, p); }))
        candidates.emplace_back(tag, o);
    }
    // Returns before the costs are read, so a malformed cost does not throw for a balancer that
    // selects nothing.
    if (candidates.empty()) return {};
    std::vector<const Value*> regular, all;
    const std::vector<const Value*> backups = backupCosts(balancer);
    for (const auto& [tag, o] : candidates) {
      all.push_back(o);
      if (!backup(backups, tag)) regular.push_back(o);
    }
    // Backups step aside only while a regular outbound exists. If every candidate is a backup, all
    // are used, so the balancer is not left empty.
    return regular.empty() ? all : regular;
  }

  // The balancer's cost entries that mark outbounds as backups: a value of at
  // least one million.
  std::vector<const Value*> backupCosts(const Value& balancer) {
    const Value* strategy =
        conf::optional(balancer, "strategy", Type::Object, "routing.balancers.");
    const Value* settings = strategy ? conf::optional(*strategy, "settings", Type::Object,
                                                      "routing.balancers.strategy.")
                                     : nullptr;
    const Value* costs = settings ? conf::optional(*settings, "costs", Type::Array,
                                                   "routing.balancers.strategy.settings.")
                                  : nullptr;
    std::vector<const Value*> out;
    if (!costs) return out;
    for (const Value& c : costs->items()) {
      if (!c.isObject()) continue;
      const Value* value =
          conf::optional(c, "value", Type::Number, "routing.balancers.strategy.settings.costs.");
      // A number that gives no double counts as 0 and so marks no backup.
      if (value && value->asDouble().value_or(0) >= kBackupCost) out.push_back(&c);
    }
    return out;
  }

  // Whether one of the backup costs matches the outbound tag.
  bool backup(const std::vector<const Value*>& costs, std::string_view tag) {
    for (const Value* c : costs) {
      const Value* match = c->find("match");
      const Value* regexp = c->find("regexp");
      // Anything but a true boolean means exact comparison. With "de-1" as the match, the exact
      // form takes just that tag, while the pattern form also takes "de-10", since PartialMatch
      // may match anywhere in the tag.
      if (regexp && regexp->isBool() && regexp->boolean()) {
        const bool isText = match && match->isString();
        // A match that is not a text is used as a pattern in its JSON form, so the number 7
        // becomes the pattern 7.
        const std::string encoded = isText ? std::string() : json::encode(match ? *match : Value());
        if (re2::RE2::PartialMatch(re2::StringPiece(tag.data(), tag.size()), pattern(isText ? match->str() : encoded)))
          return true;
      } else if (match && match->isString() && match->str() == tag) {
        return true;
      }
    }
    return false;
  }

  // Only what reaches the network by itself is probed.
  static bool proxy(const Value& outbound) {
    // An outbound without a text protocol is not ruled out here; the dialer test below decides.
    if (const std::string* p = conf::text(outbound, "protocol")) {
      if (*p == "freedom" || *p == "blackhole" || *p == "dns" || *p == "loopback") return false;
    }
    const Value* stream = outbound.find("streamSettings");
    const Value* sockopt = stream ? stream->find("sockopt") : nullptr;
    // A value here sends the connection through another outbound, so this one does not reach the
    // network by itself.
    const Value* dialer = sockopt ? sockopt->find("dialerProxy") : nullptr;
    return !dialer || dialer->isNull();
  }

  // Compiled cost patterns, shared by the calls of this thread: a
  // subscription's locations tend to carry the same few. They are the
  // engine's own dialect, RE2's, which matches in linear time.
  static const re2::RE2& pattern(const std::string& text) {
    constexpr size_t kKept = 64;
    // Being per thread, the cache needs no lock. The returned reference lasts until a later call
    // clears the map, so callers use it at once and do not keep it.
    thread_local std::unordered_map<std::string, std::unique_ptr<re2::RE2>> compiled;
    auto it = compiled.find(text);
    if (it != compiled.end()) return *it->second;
    auto fail = [&](const std::string& why) {
      return TypeError("routing.balancers.strategy.settings.costs.match " + json::quote(text) +
                       " is not a pattern: " + why);
    };
    // Characters, not bytes: UTF-8 continuation bytes do not count.
    size_t length = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
    // Tested before compiling, so an overlong pattern costs no compile work.
    if (length > kMaxPattern) throw fail("pattern too long");
    re2::RE2::Options options;
    // A bad pattern is reported through the exception below, so RE2's own log line is switched
    // off.
    options.set_log_errors(false);
    options.set_max_mem(kPatternMemory);
    auto re = std::make_unique<re2::RE2>(text, options);
    // Thrown before the pattern is stored, so the map holds working patterns only and a bad one
    // fails again on the next call.
    if (!re->ok()) throw fail(re->error());
    // The whole map is dropped at 64 entries, which bounds its memory without tracking use. The
    // new pattern is still held by re and goes in afterwards.
    if (compiled.size() >= kKept) compiled.clear();
    return *compiled.emplace(text, std::move(re)).first->second;
  }

  // Keys point into the configuration, which outlives the planner.
  std::vector<std::pair<std::string_view, const Value*>> outbounds_;  // by tag, in list order
  // Positions in outbounds_ rather than pointers, because the vector moves its elements as it
  // grows.
  std::unordered_map<std::string_view, size_t> outboundAt_;
  // List order matters: turns() reads it backwards and wayOf() forwards.
  std::vector<const Value*> rules_;
  std::unordered_map<std::string_view, const Value*> balancers_;
};

}  // namespace

std::vector<Turn> pingTurns(const json::Value& config) { return Planner(config).turns(); }

}  // namespace kolv::ping
