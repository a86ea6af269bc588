/*
 * Checks the text side of the daemon's protocol: one JSON line is decoded into a request, and
 * statuses, replies and quoted names are encoded back to exact text. The cases are tables or
 * literal strings with no server or socket involved, so a failure points at the encoding itself.
 * Expected strings are compared byte for byte, which fixes key order and the closing newline as
 * part of the format.
 */
#include "desktop/proto.h"

#include <gtest/gtest.h>

namespace {

using kolv::json::Value;
using kolvd::decodeRequest;

TEST(Request, Decodes) {
  struct Case {
    std::string line;
    int64_t id;
    std::string method;
    std::string params;  // encoded, "" when absent
  };
  const Case cases[] = {
      {R"({"id":7,"method":"start","params":{"config":"{}","verbose":false}})", 7, "start",
       R"({"config":"{}","verbose":false})"},
      {R"({"method":"state"})", 0, "state", ""},
      {R"({"id":5.0,"method":"hello"})", 5, "hello", ""},
      {R"({"id":-9223372036854775808,"method":"x"})", INT64_MIN, "x", ""},
      {R"({"id":null,"method":null,"params":null})", 0, "", "null"},
      {R"({"method":"ping","extra":[1],"params":[1.50]})", 0, "ping", "[1.50]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    kolvd::Result<kolvd::Request> r = decodeRequest(c.line);
    ASSERT_TRUE(r.ok()) << r.error.text;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    // A null params is still present and encodes to "null", while a missing one gives "". Numbers
    // keep their spelling, so [1.50] does not become [1.5].
    EXPECT_EQ(r->params ? kolv::json::encode(*r->params) : "", c.params);
  }
}

TEST(Request, RefusesWhatIsNotARequest) {
  // An id may be missing or null, but not text, a fraction or a boolean. 9223372036854775808 is
  // one past INT64_MAX and is refused instead of wrapping.
  for (std::string line :
       {"", "plain text", "[1,2]", "\"state\"", "null", R"({"id":"7","method":"state"})",
        R"({"id":5.5,"method":"state"})", R"({"id":9223372036854775808,"method":"x"})",
        R"({"id":1,"method":7})", R"({"id":true})", "{\"method\":\"a"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decodeRequest(line).ok());
  }
}

TEST(Records, LinesKeepTheirKeyOrder) {
  kolvd::Status off;
  EXPECT_EQ(kolvd::eventLine(off),
            R"({"data":{"state":"off","error":null,"since":0,"mode":""},"event":"state"})"
            "\n");
  kolvd::Status on{"on", std::nullopt, 1700000000123, "tun", false};
  EXPECT_EQ(kolv::json::encode(kolvd::statusValue(on)),
            R"({"state":"on","error":null,"since":1700000000123,"mode":"tun"})");
  // The ending key is written when the flag is true and left out otherwise, as the two statuses
  // above show.
  kolvd::Status last{"off", "the core stopped: x", 0, "", true};
  EXPECT_EQ(kolv::json::encode(kolvd::statusValue(last)),
            R"({"state":"off","error":"the core stopped: x","since":0,"mode":"","ending":true})");

  EXPECT_EQ(kolvd::responseLine(3, {Value(), "no method \"Hello\""}),
            R"({"id":3,"result":null,"error":"no method \"Hello\""})"
            "\n");
  EXPECT_EQ(kolvd::responseLine(7, {Value(true), "refused"}),
            R"({"id":7,"result":true,"error":"refused"})"
            "\n");
  EXPECT_EQ(kolvd::responseLine(1, {std::nullopt, {}}), "{\"id\":1,\"result\":null}\n");
  EXPECT_EQ(kolvd::undecodableLine(), "{\"id\":0,\"result\":null}\n");
}

TEST(Records, QuotesNamesWithEscapes) {
  // The explicit lengths keep the zero byte in the string. Readable text stays as it is, while
  // invisible characters and broken UTF-8, such as a lone \xc3, become escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", R"("Hello")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"привет", "\"привет\""},
      {"\u00a0\u00ad\u200b\u2028\ufeff", R"("\u00a0\u00ad\u200b\u2028\ufeff")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xff\xc3", R"("\xff\xc3")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kolvd::quoted(in), want);
}

}  // namespace
