// Lossless JSON value: numbers keep their written text and objects keep their
// key order, so an engine configuration passes through us unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kolv::json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T i) : v_(Num{std::to_string(i)}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // A number from its JSON text, kept as written ("1500.0" stays "1500.0").
  // The text is not checked here; the decoder only hands over valid numbers.
  static Value number(std::string text);
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }

  // Accessors for the held kind; calling one on another kind is a program fault.
  bool boolean() const { return std::get<bool>(v_); }
  const std::string& numberText() const { return std::get<Num>(v_).text; }
  const std::string& str() const { return std::get<std::string>(v_); }
  std::string& str() { return std::get<std::string>(v_); }
  const Array& items() const { return std::get<Array>(v_); }
  Array& items() { return std::get<Array>(v_); }
  const Object& members() const { return std::get<Object>(v_); }
  Object& members() { return std::get<Object>(v_); }

  // A number that is a whole integer in range, written without fraction or
  // exponent ("5", "-3"); nullopt otherwise. asInteger also takes "5.0" and
  // "5e2" when their value is whole, as a client that numbers by float does.
  std::optional<int64_t> asInt64() const;
  std::optional<int64_t> asInteger() const;
  std::optional<double> asDouble() const;

  // Object access. find gives nullptr when the key is absent or this is not
  // an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Sets the key in place when present, else appends it.
  Value& set(std::string_view key, Value v);
  // Removes every member with the key; true when one was there.
  bool erase(std::string_view key);
  // Array append.
  Value& push(Value v);

  size_t size() const;

  bool operator==(const Value& o) const;

 private:
  struct Num {
    std::string text;
    bool operator==(const Num& o) const = default;
  };
  std::variant<std::monostate, bool, Num, std::string, Array, Object> v_;
};

// Reads the first JSON value of text (what follows it is not looked at).
// Strings must be valid UTF-8. A duplicate key keeps its first place and takes
// the later value. On failure gives nullopt and sets *error when given.
std::optional<Value> decode(std::string_view text, std::string* error = nullptr);

// Compact JSON; with sortKeys objects are written in byte order of their keys.
// '<', '>' and '&' are written as they are.
std::string encode(const Value& v, bool sortKeys = false);

// A JSON string literal for s, quotes included.
std::string quote(std::string_view s);

const char* typeName(Type t);

}  // namespace kolv::json
