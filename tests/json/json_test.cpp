#include "json/json.h"

#include <gtest/gtest.h>

using kolv::json::decode;
using kolv::json::encode;
using kolv::json::Value;

namespace {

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
  EXPECT_EQ(roundTrip(R"({"z":{"b":2,"a":1},"a":[{"y":0,"x":0}],"B":3})", true),
            R"({"B":3,"a":[{"x":0,"y":0}],"z":{"a":1,"b":2}})");
}

TEST(Json, ReadsOnlyTheFirstValue) {
  EXPECT_EQ(roundTrip(R"({"id":1} trailing garbage {)"), R"({"id":1})");
  EXPECT_EQ(roundTrip("7\n8"), "7");
}

TEST(Json, RefusesBrokenInput) {
  for (const char* in : {"", "   ", "{", R"({"a":})", "[1,]", "nul", "\"\xff\"", "'x'"}) {
    EXPECT_FALSE(decode(in)) << in;
  }
}

TEST(Json, BoundsNesting) {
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
  EXPECT_EQ(v->find("id")->asInt64(), std::nullopt);
  EXPECT_EQ(v->find("id")->asInteger(), 5);
  EXPECT_EQ(v->find("e")->asInteger(), 500);
  EXPECT_EQ(v->find("n")->asInteger(), std::nullopt);
  EXPECT_EQ(v->find("big")->asInteger(), std::nullopt);
  EXPECT_EQ(v->find("missing"), nullptr);

  v->set("id", 7);
  v->set("new", Value::array()).push(nullptr);
  EXPECT_TRUE(v->erase("n"));
  EXPECT_FALSE(v->erase("n"));
  EXPECT_EQ(encode(*v), R"({"id":7,"big":9223372036854775808,"e":5e2,"new":[null]})");
  EXPECT_EQ(kolv::json::quote("a\"b\x01"), R"("a\"b\u0001")");
}

}  // namespace
