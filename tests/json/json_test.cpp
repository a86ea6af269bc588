/*
 * Checks the JSON library by decoding text into a value, copying or editing it there, and
 * comparing the text encoded from it. The round-trip cases rest on the encoder repeating what was
 * read, numbers digit for digit and keys in their first order, unless sorted output is asked for.
 * The later cases hold copies and references across edits to prove that a change reaches only its
 * own value. The last ones repeat decoding, copying, comparing and destroying near the nesting
 * bound on a thread with a small stack.
 */
#include "json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

using kolv::json::decode;
using kolv::json::encode;
using kolv::json::Value;
namespace json = kolv::json;

namespace {

// A refused input is reported without stopping the caller, so the empty result has to be tested
// before it is dereferenced; the caller then compares against "".
std::string roundTrip(std::string_view in, bool sorted = false) {
  std::string err;
  auto v = decode(in, &err);
  EXPECT_TRUE(v) << in << ": " << err;
  return v ? encode(*v, sorted) : "";
}

TEST(Json, KeepsNumbersKeyOrderAndTextAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"12345678901234567890", "12345678901234567890"},
      {"1500.0", "1500.0"},
      {"-0.0e+10", "-0.0e+10"},
      {"[1E400]", nullptr},  // past the double range: refused by the reader
      {R"({"b":1,"a":[true,false,null],"c":{}})", R"({"b":1,"a":[true,false,null],"c":{}})"},
      {R"( {"x" : "a<b>&c"} )", R"({"x":"a<b>&c"})"},
      {R"("caf\u00e9 \"q\" \\ \n")", "\"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\""},
      {R"("\u2028/")", "\"\xe2\x80\xa8/\""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto v = decode(c.in, &err);
    // A null expected text marks input that must be refused, and the refusal must give a reason.
    if (!c.out) {
      EXPECT_FALSE(v) << c.in;
      EXPECT_FALSE(err.empty());
      continue;
    }
    ASSERT_TRUE(v) << c.in << ": " << err;
    EXPECT_EQ(encode(*v), c.out);
  }
}

TEST(Json, SortedKeysAtEveryDepth) {
  // Keys sort by byte, so "B" comes before "a"; array elements keep their order while the keys
  // inside them are sorted.
  EXPECT_EQ(roundTrip(R"({"z":{"b":2,"a":1},"a":[{"y":0,"x":0}],"B":3})", true),
            R"({"B":3,"a":[{"x":0,"y":0}],"z":{"a":1,"b":2}})");
}

TEST(Json, ReadsOnlyTheFirstValue) {
  EXPECT_EQ(roundTrip(R"({"id":1} trailing garbage {)"), R"({"id":1})");
  EXPECT_EQ(roundTrip("7\n8"), "7");
}

TEST(Json, RefusesBrokenInput) {
  // The error argument is left out here, so decoding must also work without one.
  for (const char* in : {"", "   ", "{", R"({"a":})", "[1,]", "nul", "\"\xff\"", "'x'"}) {
    EXPECT_FALSE(decode(in)) << in;
  }
}

TEST(Json, BoundsNesting) {
  // The brackets balance, so depth is the only reason to refuse; the message must name it.
  std::string deep(20000, '[');
  std::string err;
  EXPECT_FALSE(decode(deep + std::string(20000, ']'), &err));
  EXPECT_NE(err.find("nesting"), std::string::npos);
  std::string ok(500, '[');
  EXPECT_TRUE(decode(ok + std::string(500, ']')));
}

TEST(Json, DuplicateKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(roundTrip(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
  // The same past the size at which keys are indexed.
  std::string big = "{", want = "{";
  // The repeated k3 and k30 come after all forty keys, yet their values 99 and 98 are expected at
  // the fourth and thirty-first places; only "new" is appended.
  for (int i = 0; i < 40; ++i) {
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 ? 99 : i == 30 ? 98 : i) + ",";
  }
  big += R"("k3":99,"k30":98,"new":1})";
  want += R"("new":1})";
  EXPECT_EQ(roundTrip(big), want);
}

TEST(Json, IntegersAndEditing) {
  auto v = decode(R"({"id":5.0,"n":"5","big":9223372036854775808,"e":5e2})");
  ASSERT_TRUE(v);
  // The strict reading refuses 5.0 because of how it is written, while asInteger accepts any whole
  // value: 5.0 gives 5 and 5e2 gives 500. It still refuses the string "5" and 9223372036854775808,
  // one past the largest 64-bit signed integer.
  EXPECT_EQ(v->find("id")->asInt64(), std::nullopt);
  EXPECT_EQ(v->find("id")->asInteger(), 5);
  EXPECT_EQ(v->find("e")->asInteger(), 500);
  EXPECT_EQ(v->find("n")->asInteger(), std::nullopt);
  EXPECT_EQ(v->find("big")->asInteger(), std::nullopt);
  EXPECT_EQ(v->find("missing"), nullptr);

  v->set("id", 7);
  // The returned reference is to the stored array, so the push lands inside v.
  v->set("new", Value::array()).push(nullptr);
  EXPECT_TRUE(v->erase("n"));
  EXPECT_FALSE(v->erase("n"));
  EXPECT_EQ(encode(*v), R"({"id":7,"big":9223372036854775808,"e":5e2,"new":[null]})");
  EXPECT_EQ(kolv::json::quote("a\"b\x01"), R"("a\"b\u0001")");
}

TEST(Json, OnlyValidUtf8ComesOut) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {R"("\udc00")", false},          // a lone low surrogate
      {R"("\udfff tail")", false},
      {R"("\ud800")", false},          // a high one without its pair
      {R"("\ud800\u0041")", false},
      {R"({"\udc00":1})", false},      // in a key too
      {R"(["a",{"k":"\udc01"}])", false},
      {"\"\xed\xa0\x80\"", false},     // the same as raw bytes
      {R"("\ud83d\ude00")", true},     // a pair is one character
      {R"("\ud7ff\ue000")", true},     // the neighbours of the range
  };
  for (const auto& c : cases) {
    std::string err;
    auto v = decode(c.in, &err);
    EXPECT_EQ(v.has_value(), c.ok) << c.in << ": " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.in;
    }
  }
  // The pair joins into U+1F600, written as four UTF-8 bytes rather than three for each half.
  EXPECT_EQ(roundTrip(R"("\ud83d\ude00")"), "\"\xf0\x9f\x98\x80\"");
}

TEST(Json, CopiesNeverSeeEachOthersChanges) {
  const std::string text = R"({"a":{"b":[1,{"c":"x"}]},"d":[true]})";
  // Each edit runs on one side of a copy; the other side must read as before.
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
  } cases[] = {
      {"set at the top", [](Value& v) { v.set("a", 1); }},
      {"set deep", [](Value& v) { v.find("a")->find("b")->items()[1].set("c", "y"); }},
      {"push", [](Value& v) { v.find("d")->push(false); }},
      {"erase", [](Value& v) { v.erase("d"); }},
      {"string in place", [](Value& v) { v.find("a")->find("b")->items()[1].find("c")->str() = "z"; }},
      {"move out", [](Value& v) { Value taken = std::move(v.members()[0].second); }},
      {"assign whole", [](Value& v) { v = Value(); }},
  };
  for (const auto& c : cases) {
    // Text is already in the encoder's compact form, so an untouched value must encode to exactly
    // these bytes.
    Value original = *decode(text);
    Value copy = original;
    c.edit(copy);
    EXPECT_EQ(encode(original), text) << c.name << " on the copy";
    Value other = *decode(text);
    Value kept = other;
    c.edit(other);
    EXPECT_EQ(encode(kept), text) << c.name << " on the original";
    EXPECT_EQ(kept, *decode(text)) << c.name;
  }
}

TEST(Json, AMutableReferenceKeepsWritingOnlyItsOwnValue) {
  Value v = *decode(R"({"a":{"b":1},"l":[{"x":1}]})");
  Value& a = *v.find("a");
  json::Array& l = v.find("l")->items();
  Value before = v;  // made while the references are held
  a.set("b", 2);
  l[0].set("x", 2);
  l.push_back(3);
  Value after = v;
  // Both references outlive two copies: before keeps b at 1, after keeps it at 2, and only v sees
  // 3.
  a.set("b", 3);
  EXPECT_EQ(encode(before), R"({"a":{"b":1},"l":[{"x":1}]})");
  EXPECT_EQ(encode(after), R"({"a":{"b":2},"l":[{"x":2},3]})");
  EXPECT_EQ(encode(v), R"({"a":{"b":3},"l":[{"x":2},3]})");

  // A container built from pieces still reachable by reference is not shared.
  json::Array parts{Value::object()};
  // Taken before the move, this reference must still reach the object inside built, so copying
  // built may not share it.
  json::Object& inner = parts[0].members();
  Value built(std::move(parts));
  Value shared = built;
  inner.emplace_back("k", 1);
  EXPECT_EQ(encode(shared), "[{}]");
  EXPECT_EQ(encode(built), R"([{"k":1}])");

  // A moved-from container reads as empty.
  Value from = *decode("[1,2]");
  Value to = std::move(from);
  EXPECT_TRUE(from.isArray());
  EXPECT_EQ(from.size(), 0u);
  EXPECT_EQ(encode(from), "[]");
  from.push(1);
  EXPECT_EQ(encode(from), "[1]");
  EXPECT_EQ(encode(to), "[1,2]");
}

// Runs f on a thread with a small stack: a walk that recursed per level
// would overflow it at the decoder's depth.
void onSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB over 9,999 levels leaves about 26 bytes a level, too little for a call frame each.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  // The thread uses f through a pointer to this parameter, so it must finish before the function
  // returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Json, DeepValuesAtTheAcceptedDepth) {
  constexpr int kDepth = 9999;  // one below the decoder's bound
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += R"({"k":)";
  objects += "null" + std::string(kDepth, '}');
  for (const std::string& text : {arrays, objects}) {
    onSmallStack([&] {
      auto v = decode(text);
      ASSERT_TRUE(v);
      // Copied before any reference into v is taken, unlike deep below.
      Value shared = *v;
      EXPECT_EQ(encode(shared), text);
      // With one key at most per level, sorting changes nothing, but the sorted path is walked at
      // full depth too.
      EXPECT_EQ(encode(shared, true), text);
      // Pin every level, so the next copy is a real one.
      Value* at = &*v;
      while (at->size() > 0) at = at->isArray() ? &at->items()[0] : &at->members()[0].second;
      Value deep = *v;
      EXPECT_TRUE(deep == *v);
      EXPECT_TRUE(shared == deep);
      *at = Value(1);
      // Only the innermost value differs now, so the comparison has to go all the way down to find
      // it.
      EXPECT_FALSE(shared == *v);
      // Destroying the values here keeps their teardown on the small stack as well.
      v.reset();
      deep = Value();
    });
  }
}

}  // namespace
