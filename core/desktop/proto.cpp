/*
 * Turns request lines into Request records, and replies and states into single lines of JSON that
 * end in a line feed. Decoding stops at the first field of the wrong type and gives its error text
 * instead of a request. The functions keep no state between calls. Text that comes from a client
 * goes through quoted before it stands in an error, so control bytes and broken UTF-8 show as
 * escapes.
 */
#include "desktop/proto.h"

namespace kolvd {

using kolv::json::Value;

Result<Request> decodeRequest(std::string_view line) {
  std::string why;
  std::optional<Value> v = kolv::json::decode(line, &why);
  if (!v) return Error(why);
  if (!v->isObject())
    return Error(std::string("a request is an object, not ") + kolv::json::typeName(v->type()));
  Request r;
  // null leaves a field at its zero value, as for an absent key.
  if (const Value* id = v->find("id"); id && !id->isNull()) {
    // A client that numbers by float sends 5.0 for 5.
    std::optional<int64_t> n = id->asInteger();
    if (!n) return Error("id: not a 64-bit integer");
    r.id = *n;
  }
  if (const Value* m = v->find("method"); m && !m->isNull()) {
    if (!m->isString()) return Error("method: not a string");
    r.method = m->str();
  }
  // The parameters are moved out of the decoded tree, which ends with this call, so a long line's
  // content is not copied. Unlike id and method, a null here is kept as a null value.
  if (Value* p = v->find("params")) r.params = std::move(*p);
  return r;
}

Value statusValue(const Status& s) {
  Value v = Value::object();
  v.set("state", s.state);
  // The error key is written even when there is none, as null, while "ending" appears only when
  // true.
  v.set("error", s.error ? Value(*s.error) : Value());
  v.set("since", s.since);
  v.set("mode", s.mode);
  if (s.ending) v.set("ending", true);
  return v;
}

std::string responseLine(int64_t id, const Reply& reply) {
  Value v = Value::object();
  v.set("id", id);
  v.set("result", reply.result ? *reply.result : Value());
  // The result key is there on failure too, so a client tells failure by the error key, which an
  // empty text leaves out.
  if (reply.error) v.set("error", reply.error.text);
  return kolv::json::encode(v) + '\n';
}

std::string eventLine(const Status& s) {
  Value v = Value::object();
  v.set("data", statusValue(s));
  v.set("event", "state");
  return kolv::json::encode(v) + '\n';
}

std::string undecodableLine() { return "{\"id\":0,\"result\":null}\n"; }

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t utf8At(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte's high bits give the length: 0xe2 >> 4 is 14, so three bytes. A continuation
  // byte such as 0x82 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each further byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // The least code point for each length refuses overlong forms: c0 af would give 0x2f, below
  // 0x80. Surrogates and values past 0x10ffff are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Code points shown as escapes besides the ASCII controls: C1 controls, the
// soft hyphen, format and separator characters, private use and noncharacters.
bool unprintable(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xa0) || cp == 0xad || cp == 0x61c || cp == 0x1680 || cp == 0x180e ||
         (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
         (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xe000 && cp <= 0xf8ff) ||
         (cp & 0xfffe) == 0xfffe || cp >= 0xf0000;
}

void hex(std::string& out, const char* lead, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += lead;
  // Highest digit first at a fixed width, zeros included: 0xad in four digits is 00ad.
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xf];
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8At(s, i, cp);
    if (n == 0) {
      hex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      // Only the one bad byte is skipped, so a valid sequence right after it is still read whole.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f)
          hex(out, "\\x", cp, 2);
        else if (cp < 0x80 || !unprintable(cp))
          out.append(s.substr(i, n));
        else if (cp < 0x10000)
          hex(out, "\\u", cp, 4);
        else
          hex(out, "\\U", cp, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace kolvd
