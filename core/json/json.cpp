#include "json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace kolv::json {

Value Value::number(std::string text) {
  Value v;
  v.v_ = Num{std::move(text)};
  return v;
}

std::optional<int64_t> Value::asInt64() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = numberText();
  int64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> Value::asInteger() const {
  if (auto i = asInt64()) return i;
  auto d = asDouble();
  // 2^63 is exactly representable; anything at or past it is out of range.
  if (!d || std::floor(*d) != *d || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0)
    return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<double> Value::asDouble() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = numberText();
  double out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const auto& m : members())
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(std::string_view key, Value v) {
  if (Value* old = find(key)) {
    *old = std::move(v);
    return *old;
  }
  auto& ms = members();
  ms.emplace_back(std::string(key), std::move(v));
  return ms.back().second;
}

bool Value::erase(std::string_view key) {
  if (!isObject()) return false;
  auto& ms = members();
  auto n = std::erase_if(ms, [&](const Member& m) { return m.first == key; });
  return n > 0;
}

Value& Value::push(Value v) {
  auto& a = items();
  a.push_back(std::move(v));
  return a.back();
}

size_t Value::size() const {
  if (isArray()) return items().size();
  if (isObject()) return members().size();
  return 0;
}

bool Value::operator==(const Value& o) const { return v_ == o.v_; }

namespace {

// SAX handler that builds Values on an explicit stack, so deep input cannot
// exhaust the call stack while building (the reader itself is iterative).
// Values are freed and written recursively, so nesting is bounded.
constexpr size_t kMaxDepth = 10000;

class Builder {
 public:
  bool Null() { return put(Value()); }
  bool Bool(bool b) { return put(Value(b)); }
  bool Int(int) { return false; }  // numbers arrive as text only
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return put(Value::number(std::string(s, n)));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return put(Value(std::string(s, n))); }
  bool StartObject() {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(Frame{Value::object(), {}, {}});
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    stack_.back().key.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(Frame{Value::array(), {}, {}});
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value v;
    std::string key;
    // Key positions, once an object is large enough that a linear search
    // for duplicates would make decoding quadratic.
    std::unordered_map<std::string, size_t> index;
  };
  static constexpr size_t kIndexFrom = 16;
  bool close() {
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.v.isArray()) {
      f.v.push(std::move(v));
      return true;
    }
    Object& ms = f.v.members();
    if (ms.size() < kIndexFrom) {
      f.v.set(f.key, std::move(v));
      return true;
    }
    if (f.index.empty()) {
      for (size_t i = 0; i < ms.size(); ++i) f.index.emplace(ms[i].first, i);
    }
    auto [at, fresh] = f.index.emplace(f.key, ms.size());
    if (fresh) {
      ms.emplace_back(std::move(f.key), std::move(v));
    } else {
      ms[at->second].second = std::move(v);
    }
    return true;
  }
  std::vector<Frame> stack_;
  Value root_;
};

constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void write(Writer& w, const Value& v, bool sortKeys) {
  switch (v.type()) {
    case Type::Null:
      w.Null();
      break;
    case Type::Bool:
      w.Bool(v.boolean());
      break;
    case Type::Number:
      w.RawValue(v.numberText().data(), v.numberText().size(), rapidjson::kNumberType);
      break;
    case Type::String:
      w.String(v.str().data(), static_cast<rapidjson::SizeType>(v.str().size()));
      break;
    case Type::Array:
      w.StartArray();
      for (const auto& x : v.items()) write(w, x, sortKeys);
      w.EndArray();
      break;
    case Type::Object: {
      w.StartObject();
      auto put = [&](const Member& m) {
        w.Key(m.first.data(), static_cast<rapidjson::SizeType>(m.first.size()));
        write(w, m.second, sortKeys);
      };
      if (sortKeys) {
        std::vector<const Member*> order;
        order.reserve(v.members().size());
        for (const auto& m : v.members()) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
        for (const Member* m : order) put(*m);
      } else {
        for (const auto& m : v.members()) put(m);
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace

std::optional<Value> decode(std::string_view text, std::string* error) {
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::Reader reader;
  Builder b;
  rapidjson::ParseResult r = reader.Parse<kParseFlags>(ms, b);
  if (r.IsError()) {
    if (error && r.Code() == rapidjson::kParseErrorTermination) {
      *error = "nesting too deep at offset " + std::to_string(r.Offset());
    } else if (error) {
      *error = std::string(rapidjson::GetParseError_En(r.Code())) + " at offset " +
               std::to_string(r.Offset());
    }
    return std::nullopt;
  }
  return b.take();
}

std::string encode(const Value& v, bool sortKeys) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  write(w, v, sortKeys);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string quote(std::string_view s) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(buf.GetString(), buf.GetSize());
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "?";
}

}  // namespace kolv::json
