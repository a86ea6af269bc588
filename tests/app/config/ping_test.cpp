/*
 * Checks which outbounds of an engine configuration pingTurns picks for probing, and in what
 * order, by feeding it JSON text and comparing the result as a short string. Valid configurations
 * go through plan, and the table of PlanCase entries runs as one test for each entry. Values of
 * the wrong type must end in a TypeError that names the key's path. Cost patterns are tested
 * through the same entry point: backupBy builds a balancer of two members and reads from the turns
 * whether the pattern matched, and refusal takes the error text from that same path.
 */
#include "json_fixture.h"
#include "app/config/ping.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kolv::ping {
namespace {

using json::Value;

using kolv::test::J;

// Turns as "a,b|c": tags within a turn by commas, turns by bars.
std::string tags(const std::vector<Turn>& turns) {
  // Two turns [p1,p2] and [fb] come out as "p1,p2|fb". The bar depends on what is already written,
  // not on the turn's index, so an empty first turn leaves no mark: an empty turn followed by [p1]
  // reads "p1". An expected string therefore cannot tell an empty first turn from one that was
  // dropped.
  std::string out;
  for (const Turn& t : turns) {
    if (!out.empty()) out += "|";
    for (size_t i = 0; i < t.size(); ++i) {
      if (i) out += ",";
      const Value* tag = t[i].find("tag");
      // An outbound without a text tag is written as its whole JSON, so it stands out in a failed
      // comparison instead of passing as an empty name.
      out += tag && tag->isString() ? tag->str() : json::encode(t[i]);
    }
  }
  return out;
}

// A TypeError from pingTurns passes straight through here; refusal depends on that to get its
// message.
std::string plan(const std::string& config) { return tags(pingTurns(J(config))); }

// The tag is pasted between the quotes without escaping, so it must hold no quote, backslash or
// control character. Callers put the commas between objects themselves.
std::string vless(const std::string& tag) {
  return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"port":443}})";
}

TEST(PingTurns, TurnsCarryTheOutboundObjectsWhole) {
  // The id is larger than a signed 64-bit integer can hold and has more digits than a double
  // keeps, so a configuration whose numbers passed through either would come out changed. The
  // freedom outbound stands first to show that the rule's choice counts, not the position in the
  // list.
  const char* config =
      R"({"outbounds":[{"tag":"direct","protocol":"freedom"},)"
      R"({"tag":"de","protocol":"vless","settings":{"vnext":[{"port":443,"id":12345678901234567890}]}}],)"
      R"("routing":{"rules":[{"type":"field","outboundTag":"de"}]}})";
  std::vector<Turn> turns = pingTurns(J(config));
  // The sizes are asserted, not expected, because the lines below index into both lists and must
  // not run on an empty one.
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].size(), 1u);
  // Comparing encoded text makes the order of the keys and the digits of the numbers count, not
  // just equal values.
  EXPECT_EQ(
      json::encode(turns[0][0]),
      R"({"tag":"de","protocol":"vless","settings":{"vnext":[{"port":443,"id":12345678901234567890}]}})");
}

// The configuration is a std::string because entries are joined at run time from vless and five.
// The wanted text is in the notation of tags, with "" when there is nothing to probe.
struct PlanCase {
  const char* name;
  std::string config;
  const char* want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlanCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class Plans : public testing::TestWithParam<PlanCase> {};

// A free rule is one without an inboundTag key; a null value still counts as tied. The walk starts
// at the last free rule and goes back to an earlier one when that leads nowhere: with rules
// "early" and then a loopback that returns to itself, the result is "early". When no rule is free,
// the first usable outbound is taken, passing over freedom and an entry without a tag, which gives
// "x" in the table.
TEST_P(Plans, FollowRoutingFromTheLastFreeRule) {
  EXPECT_EQ(plan(GetParam().config), GetParam().want);
}

// Five members are more than a turn takes, so a result of "p1,p2,p3" shows the limit at work.
// There is no comma at either end; the caller adds it when more outbounds follow.
std::string five() {
  return vless("p1") + "," + vless("p2") + "," + vless("p3") + "," + vless("p4") + "," +
         vless("p5");
}

// The first turn with members takes up to three, as in "p1,p2,p3|q1,q2|last", where the next
// balancer gives only two of its three. Four turns are the limit, so the chain from a1 to e1 stops
// at d1. A cost makes a backup from 1000000 up: among p1 to p4, p1 at 1000000 and p3 at 1e6 drop
// out, p2 at 999999 stays, and "p2,p4" remains. When all members are backups they are probed after
// all. Four loopbacks in a row are followed, a fifth is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plans,
    testing::Values(
        PlanCase{
            "one outbound",
            R"({"outbounds":[{"tag":"direct","protocol":"freedom"},)" + vless("a") + "," +
                vless("b") +
                R"(],"routing":{"rules":[{"outboundTag":"direct","domain":["x"]},{"outboundTag":"b"}]}})",
            "b"},
        PlanCase{
            "balancer then fallback",
            R"({"outbounds":[)" + five() + "," + vless("fb") +
                R"(],"routing":{"balancers":[{"tag":"B","selector":["p"],"fallbackTag":"fb"}],)"
                R"("rules":[{"balancerTag":"B"}]}})",
            "p1,p2,p3|fb"},
        PlanCase{
            "backups at exactly one million are left out",
            R"({"outbounds":[)" + five() +
                R"(],"routing":{"balancers":[{"tag":"B","selector":["p1","p2","p3","p4"],"strategy":{"settings":{"costs":[)"
                R"({"match":"p1","value":1000000},{"regexp":true,"match":"^p[3]$","value":1e6},{"match":"p2","value":999999}]}}}],)"
                R"("rules":[{"balancerTag":"B"}]}})",
            "p2,p4"},
        PlanCase{
            "backups below one million are members",
            R"({"outbounds":[)" + five() +
                R"(],"routing":{"balancers":[{"tag":"B","selector":["p1","p2","p3","p4"],"strategy":{"settings":{"costs":[)"
                R"({"match":"p1","value":999999},{"regexp":false,"match":"^p","value":5000000}]}}}],)"
                R"("rules":[{"balancerTag":"B"}]}})",
            "p1,p2,p3"},
        PlanCase{
            "all members backups",
            R"({"outbounds":[)" + five() +
                R"(],"routing":{"balancers":[{"tag":"B","selector":["p"],"strategy":{"type":"leastPing","settings":{"costs":[)"
                R"({"regexp":true,"match":"p","value":2000000}]}}}],"rules":[{"balancerTag":"B"}]}})",
            "p1,p2,p3"},
        PlanCase{
            "fallback through a loopback to another balancer and its fallback",
            R"({"outbounds":[)" + five() + "," + vless("q1") + "," + vless("q2") + "," +
                vless("q3") + "," + vless("last") +
                R"(,{"tag":"lb","protocol":"loopback","settings":{"inboundTag":"from-lb"}}],)"
                R"("routing":{"balancers":[{"tag":"B","selector":["p"],"fallbackTag":"lb"},)"
                R"({"tag":"Q","selector":["q"],"fallbackTag":"last"}],)"
                R"("rules":[{"inboundTag":["x","from-lb"],"balancerTag":"Q"},{"balancerTag":"B"}]}})",
            "p1,p2,p3|q1,q2|last"},
        PlanCase{
            "fallback back to itself",
            R"({"outbounds":[)" + five() +
                R"(,{"tag":"lb","protocol":"loopback","settings":{"inboundTag":"again"}}],)"
                R"("routing":{"balancers":[{"tag":"B","selector":["p"],"fallbackTag":"lb"}],)"
                R"("rules":[{"inboundTag":["again"],"balancerTag":"B"},{"balancerTag":"B"}]}})",
            "p1,p2,p3"},
        PlanCase{
            "an empty first turn leaves room for three",
            R"({"outbounds":[{"tag":"d1","protocol":"freedom"},{"tag":"d2","protocol":"blackhole"},)" +
                five() +
                R"(,{"tag":"lb","protocol":"loopback","settings":{"inboundTag":"i"}}],)"
                R"("routing":{"balancers":[{"tag":"D","selector":["d"],"fallbackTag":"lb"},{"tag":"B","selector":["p"]}],)"
                R"("rules":[{"inboundTag":["i"],"balancerTag":"B"},{"balancerTag":"D"}]}})",
            "p1,p2,p3"},
        PlanCase{"a fallback outbound ends the walk",
                 R"({"outbounds":[)" + vless("a1") + "," + vless("b1") + "," + vless("c1") + "," +
                     vless("d1") + "," + vless("e1") +
                     R"(],"routing":{"balancers":[{"tag":"A","selector":["a"],"fallbackTag":"b1"},)"
                     R"({"tag":"X","selector":["x"]}],"rules":[{"balancerTag":"A"}]}})",
                 "a1|b1"},
        PlanCase{
            "four turns through chained loopbacks",
            R"({"outbounds":[)" + vless("a1") + "," + vless("b1") + "," + vless("c1") + "," +
                vless("d1") + "," + vless("e1") +
                R"(,{"tag":"lb","protocol":"loopback","settings":{"inboundTag":"tb"}},)"
                R"({"tag":"lc","protocol":"loopback","settings":{"inboundTag":"tc"}},)"
                R"({"tag":"ld","protocol":"loopback","settings":{"inboundTag":"td"}},)"
                R"({"tag":"le","protocol":"loopback","settings":{"inboundTag":"te"}}],)"
                R"("routing":{"balancers":[{"tag":"A","selector":["a"],"fallbackTag":"lb"},)"
                R"({"tag":"B","selector":["b"],"fallbackTag":"lc"},{"tag":"C","selector":["c"],"fallbackTag":"ld"},)"
                R"({"tag":"D","selector":["d"],"fallbackTag":"le"},{"tag":"E","selector":["e"]}],)"
                R"("rules":[{"inboundTag":["tb"],"balancerTag":"B"},{"inboundTag":["tc"],"balancerTag":"C"},)"
                R"({"inboundTag":["td"],"balancerTag":"D"},{"inboundTag":["te"],"balancerTag":"E"},)"
                R"({"balancerTag":"A"}]}})",
            "a1|b1|c1|d1"},
        PlanCase{
            "rules all tied to inbounds",
            R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"protocol":"vless"},)" +
                vless("x") + "," + vless("y") +
                R"(],"routing":{"rules":[{"inboundTag":null,"outboundTag":"y"},{"inboundTag":["i"],"outboundTag":"y"}]}})",
            "x"},
        PlanCase{
            "nothing that reaches the network",
            R"({"outbounds":[{"tag":"f","protocol":"freedom"},{"tag":"b","protocol":"blackhole"},{"tag":"d","protocol":"dns"},)"
            R"({"tag":"c","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"f"}}}],)"
            R"("routing":{"rules":[{"outboundTag":"c"},{"outboundTag":"f"}]}})",
            ""},
        PlanCase{
            "a null dialer proxy is no dialer proxy",
            R"({"outbounds":[{"tag":"c","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":null}}}]})",
            "c"},
        PlanCase{
            "a loopback to itself gives nothing and the earlier rule is tried",
            R"({"outbounds":[)" + vless("early") + "," + vless("x") +
                R"(,{"tag":"self","protocol":"loopback","settings":{"inboundTag":"s"}}],)"
                R"("routing":{"rules":[{"outboundTag":"early"},{"inboundTag":["s"],"outboundTag":"self"},{"outboundTag":"self"}]}})",
            "early"},
        PlanCase{
            "four loopbacks in a row still lead somewhere",
            R"({"outbounds":[)" + vless("early") + "," + vless("end") +
                R"(,{"tag":"l1","protocol":"loopback","settings":{"inboundTag":"t1"}},)"
                R"({"tag":"l2","protocol":"loopback","settings":{"inboundTag":"t2"}},)"
                R"({"tag":"l3","protocol":"loopback","settings":{"inboundTag":"t3"}},)"
                R"({"tag":"l4","protocol":"loopback","settings":{"inboundTag":"t4"}}],)"
                R"("routing":{"rules":[{"outboundTag":"early"},{"inboundTag":["t1"],"outboundTag":"l2"},)"
                R"({"inboundTag":["t2"],"outboundTag":"l3"},{"inboundTag":["t3"],"outboundTag":"l4"},)"
                R"({"inboundTag":["t4"],"outboundTag":"end"},{"outboundTag":"l1"}]}})",
            "end"},
        PlanCase{
            "a fifth loopback leads nowhere",
            R"({"outbounds":[)" + vless("early") + "," + vless("end") +
                R"(,{"tag":"l1","protocol":"loopback","settings":{"inboundTag":"t1"}},)"
                R"({"tag":"l2","protocol":"loopback","settings":{"inboundTag":"t2"}},)"
                R"({"tag":"l3","protocol":"loopback","settings":{"inboundTag":"t3"}},)"
                R"({"tag":"l4","protocol":"loopback","settings":{"inboundTag":"t4"}},)"
                R"({"tag":"l5","protocol":"loopback","settings":{"inboundTag":"t5"}}],)"
                R"("routing":{"rules":[{"outboundTag":"early"},{"inboundTag":["t1"],"outboundTag":"l2"},)"
                R"({"inboundTag":["t2"],"outboundTag":"l3"},{"inboundTag":["t3"],"outboundTag":"l4"},)"
                R"({"inboundTag":["t4"],"outboundTag":"l5"},{"inboundTag":["t5"],"outboundTag":"end"},{"outboundTag":"l1"}]}})",
            "early"},
        PlanCase{
            "a freedom member is never probed",
            R"({"outbounds":[{"tag":"p0","protocol":"freedom"},)" + five() +
                R"(],"routing":{"balancers":[{"tag":"B","selector":["p",7]}],"rules":[{"balancerTag":"B"}]}})",
            "p1,p2,p3"},
        PlanCase{
            "a later duplicate tag takes the earlier place",
            R"({"outbounds":[{"tag":"p1","protocol":"freedom"},)" + vless("p2") +
                R"(,{"tag":"p1","protocol":"trojan","n":2}],)"
                R"("routing":{"balancers":[{"tag":"B","selector":["p"]}],"rules":[{"balancerTag":"B"}]}})",
            "p1,p2"},
        PlanCase{
            "an unknown balancer does not fall to the outbound tag",
            R"({"outbounds":[)" + vless("a") + "," + vless("b") +
                R"(],"routing":{"rules":[{"outboundTag":"b"},{"balancerTag":"none","outboundTag":"a"}]}})",
            "b"},
        PlanCase{
            "a later balancer with the same tag wins",
            R"({"outbounds":[)" + five() +
                R"(],"routing":{"balancers":[{"tag":"B","selector":["p1"]},{"tag":"B","selector":["p4"]}],"rules":[{"balancerTag":"B"}]}})",
            "p4"},
        // The fallback equals the balancer as a value but is another object.
        PlanCase{
            "used objects are told apart by identity",
            R"({"outbounds":[)" + vless("first") +
                R"(,{"tag":"same","fallbackTag":"same"}],)"
                R"("routing":{"balancers":[{"tag":"same","fallbackTag":"same"}],"rules":[{"balancerTag":"same"}]}})",
            "same"},
        PlanCase{"no outbounds", R"({"routing":null})", ""}),
    [](const testing::TestParamInfo<PlanCase>& info) {
      // GoogleTest takes only letters, digits and underscores in a test name, so "one outbound"
      // becomes "one_outbound". Names must still differ after this, because a duplicate is
      // refused: two that differ only in punctuation would collide.
      std::string n;
      // The cast is needed because std::isalnum is undefined for a negative char, which a
      // non-ASCII byte can be.
      for (char c : std::string(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(PingTurns, WrongTypesAreTypeErrors) {
  // This loopback is well formed, so the error in the case that uses it can come only from the
  // rule's inboundTag, which is read when the loopback is followed.
  const std::string lb = R"({"tag":"lb","protocol":"loopback","settings":{"inboundTag":"i"}})";
  // The expected message gives the dotted path of the key without a list index, then the type
  // found and the type wanted: an outboundTag of 5 gives "routing.rules.outboundTag is a number,
  // not a text".
  struct Case {
    std::string config;
    const char* message;  // "" when only the kind of error is checked
  } cases[] = {
      {R"({"routing":[]})", "routing is a list, not an object"},
      {R"({"routing":{"rules":{}}})", "routing.rules is an object, not a list"},
      {R"({"routing":{"balancers":"B"}})", "routing.balancers is a text, not a list"},
      {R"({"outbounds":{}})", "outbounds is an object, not a list"},
      {R"({"routing":{"rules":[{"outboundTag":5}]}})",
       "routing.rules.outboundTag is a number, not a text"},
      {R"({"routing":{"rules":[{"balancerTag":true}]}})",
       "routing.rules.balancerTag is a boolean, not a text"},
      {R"({"routing":{"balancers":[{"tag":"B","selector":"p"}],"rules":[{"balancerTag":"B"}]}})",
       "routing.balancers.selector is a text, not a list"},
      {R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"B","selector":["p"],"strategy":[]}],"rules":[{"balancerTag":"B"}]}})",
       "routing.balancers.strategy is a list, not an object"},
      {R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"B","selector":["p"],"strategy":{"settings":1}}],"rules":[{"balancerTag":"B"}]}})",
       "routing.balancers.strategy.settings is a number, not an object"},
      {R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"B","selector":["p"],"strategy":{"settings":{"costs":{}}}}],"rules":[{"balancerTag":"B"}]}})",
       "routing.balancers.strategy.settings.costs is an object, not a list"},
      {R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"B","selector":["p"],"strategy":{"settings":{"costs":[{"match":"p","value":"1000000"}]}}}],"rules":[{"balancerTag":"B"}]}})",
       "routing.balancers.strategy.settings.costs.value is a text, not a number"},
      {R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"B","selector":["p"],"strategy":{"settings":{"costs":[{"regexp":true,"match":"(p","value":1000000}]}}}],"rules":[{"balancerTag":"B"}]}})",
       ""},
      {R"({"outbounds":[{"tag":"lb","protocol":"loopback","settings":"i"}],"routing":{"rules":[{"outboundTag":"lb"}]}})",
       "outbounds.settings is a text, not an object"},
      {R"({"outbounds":[)" + lb +
           R"(],"routing":{"rules":[{"inboundTag":"i"},{"outboundTag":"lb"}]}})",
       "routing.rules.inboundTag is a text, not a list"},
      {"null", "the configuration is null, not an object"},
  };
  for (const Case& c : cases) {
    try {
      pingTurns(J(c.config));
      // Reached only when nothing was thrown. The failure does not stop the loop, so the remaining
      // cases still run; an exception of another type is not caught below and ends the test.
      ADD_FAILURE() << c.config;
    } catch (const TypeError& e) {
      // An empty message skips the text comparison, as for the pattern "(p", whose exact wording
      // is checked with the other refused patterns further down.
      if (*c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // Keys that are never followed are not checked: a rule's inboundTag when no
  // loopback is followed, a low cost's bad pattern.
  EXPECT_EQ(
      plan(
          R"({"outbounds":[{"tag":"p"}],"routing":{"rules":[{"inboundTag":"i"},{"outboundTag":"p"}]}})"),
      "p");
  // The same pattern "(p" throws in the table above at a value of 1000000. Here the value is 5,
  // too low to make a backup, so the pattern is never compiled and p stays a member.
  EXPECT_EQ(
      plan(
          R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"B","selector":["p"],"strategy":{"settings":)"
          R"({"costs":[{"regexp":true,"match":"(p","value":5}]}}}],"rules":[{"balancerTag":"B"}]}})"),
      "p");
}

// Whether a backup cost with this pattern makes tag a backup member; other,
// the balancer's second member, must not match.
bool backupBy(const std::string& pattern, const std::string& tag, const std::string& other = "zz-other") {
  // The empty selector is a prefix of every tag, so both outbounds become members, with tag first.
  // The cost sits exactly at 1000000, the lowest value that makes a backup. The pattern goes
  // through json::quote because its backslashes would otherwise break the JSON.
  std::string config = R"({"outbounds":[)" + vless(tag) + "," + vless(other) +
                       R"(],"routing":{"balancers":[{"tag":"B","selector":[""],"strategy":{"settings":{"costs":[)"
                       R"({"regexp":true,"match":)" +
                       json::quote(pattern) + R"(,"value":1000000}]}}}],"rules":[{"balancerTag":"B"}]}})";
  std::string turns = plan(config);
  // Both members in the turn means that neither was a backup. It would look the same if the
  // pattern matched both, since a balancer with only backups uses them all; this is why other must
  // be a tag the pattern does not match.
  if (turns == tag + "," + other) return false;
  // A match on tag alone leaves just other in the turn. If the pattern matched only other, the
  // turn would hold tag and this check would fail.
  EXPECT_EQ(turns, other) << "the other member matches " << pattern;
  return true;
}

// Gives the message of the TypeError that the pattern causes, or "" when it is accepted. Whether
// it matches the tag "p" does not matter, so the result of backupBy is dropped.
std::string refusal(const std::string& pattern) {
  try {
    backupBy(pattern, "p");
  } catch (const TypeError& e) {
    return e.what();
  }
  return "";
}

// A pattern may match anywhere unless it is anchored, so "bak" finds "de-bak-1" and "^bak" does
// not find "de-bak". Matching goes by characters, not bytes: "^.$" accepts "ё", which is two bytes
// in UTF-8. Case counts unless the pattern sets (?i).
TEST(CostPattern, MatchesAnywhereInTheTagInTheEnginesDialect) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
    // Replaced where the default would match as well. "[^a-c]" finds the z in "zz-other", so with
    // the tag "abcd" both members would be backups and the match would be reported as false; "cab"
    // holds only letters the class leaves out.
    const char* other = "zz-other";
  } cases[] = {
      {"bak", "de-bak-1", true},
      {"^bak", "de-bak", false},
      {"bak$", "de-bak", true},
      {"^de-\\d+$", "de-12", true},
      {"^de-\\d+$", "de-12a", false},
      {"a|b", "xxb", true},
      {"(?:ab)+c", "ababc", true},
      {"(ab)+c", "abac", false},
      {"[^a-c]", "abc", false, "cab"},
      {"[^a-c]", "abcd", true, "cab"},
      {"[-.]x", "a.x", true},
      {"\\bde\\b", "nl-de-1", true},
      {"\\bde\\b", "node", false},
      {"\\Bod\\B", "node", true},
      {"x{2,3}", "axxb", true},
      {"^x{2,3}$", "xxxx", false},
      {"^x{2,}$", "xxxx", true},
      {"^.$", "ё", true},
      {"^[а-я]+$", "москва", true},
      {"^[а-я]+$", "Москва", false},
      {"\\x41\\x{0451}", "Aё", true},
      {"^(?P<n>a)b?$", "a", true},
      {"^\\p{Cyrillic}", "де-1", true},
      {"(?i)^us", "US-1", true},
      {"\\s\\S\\w\\W\\D", " a_!x", true},
      {"\\.", "ab", false},
      {"(a*)*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
      {"US", "us", false},
  };
  // The expectation does not stop the loop, so each wrong case is reported with its pattern and
  // text. A pattern that fails to compile throws out of backupBy instead and ends the test there.
  for (const Case& c : cases) EXPECT_EQ(backupBy(c.pattern, c.text, c.other), c.match) << c.pattern << " " << c.text;
}

TEST(CostPattern, APatternThatDoesNotCompileOrIsTooLargeIsATypeError) {
  // The full message is this lead, the pattern in JSON quotes, " is not a pattern: " and the
  // reason. In the quoted part a backslash is doubled, while the reason shows it as it stands in
  // the pattern.
  const std::string lead = "routing.balancers.strategy.settings.costs.match ";
  struct Case {
    // The limits are separate. A single count may not exceed 1000, so {1001} is refused. Nested
    // counts multiply, so three levels of {1000} are refused although each is allowed alone.
    // "\\p{L}{1000}" keeps to the count, but the large letter class repeated that often makes the
    // compiled program too big.
    std::string pattern, why;
  } cases[] = {
      {"(p", "missing ): (p"},
      {"a**", "bad repetition operator: **"},
      {"\\1", "invalid escape sequence: \\1"},
      {"[z-a]", "invalid character class range: z-a"},
      {"x{1001}", "invalid repetition size: {1001}"},
      {"((a{1000}){1000}){1000}", "invalid repetition size: {1000}"},
      {std::string(4097, 'a'), "pattern too long"},
      {"\\p{L}{1000}", "pattern too large - compile failed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.pattern), lead + json::quote(c.pattern) + " is not a pattern: " + c.why) << c.pattern;
  // 4096 characters are fine, counted as characters, not bytes.
  EXPECT_EQ(refusal(std::string(4096, 'a')), "");
  // "я" takes two bytes in UTF-8, so this pattern has 4096 characters in 8192 bytes. It would be
  // refused if the limit were counted in bytes.
  std::string cyrillic;
  for (int i = 0; i < 4096; ++i) cyrillic += "я";
  EXPECT_EQ(refusal(cyrillic), "");
}

// No time is measured here: an engine that backtracks would show itself by a test that does not
// finish. The long text is the member's tag, so it passes through the whole plan like any other
// tag.
TEST(CostPattern, HostilePatternsStayLinear) {
  // Backtracking engines take exponential time on these; RE2 does not.
  const std::string text(20000, 'a');
  // The pattern must end in a "b" and the text has none, so the engine has to rule out every way
  // of sharing out the 20000 letters before it can say no.
  EXPECT_FALSE(backupBy("(a|a)*(a|aa)*(a*)*b", text));
  // The first branch needs an "x" and a "y" and cannot match. The second matches the last 500
  // letters of the text, so a match is found only at the very end.
  EXPECT_TRUE(backupBy("(x+x+)+y|a{500}$", text));
}

}  // namespace
}  // namespace kolv::ping
