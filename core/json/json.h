// Lossless JSON value: numbers keep their written text and objects keep their
// key order, so an engine configuration passes through us unchanged.
#pragma once

#include <atomic>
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

// Arrays and objects are shared between copies until one of them changes
// (copy on write), so copying a whole configuration costs one counter step.
// A mutable reference into a value (items(), members(), a non-const find,
// set, push) keeps that container from being shared from then on, so a write
// through such a reference never shows in a copy, made before or after.
// A const reference keeps pointing at the container it was taken from: when
// a value is copied and then changed, the change goes to a fresh container
// and such a reference goes on seeing the old one, which the copy holds.
// Copying, freeing, comparing and encoding walk with explicit stacks, so any
// depth the decoder accepts is safe on a small thread stack.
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
  Value(Array a);
  Value(Object o);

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
  const Array& items() const { return std::get<Ref<Array>>(v_).get(); }
  Array& items() { return std::get<Ref<Array>>(v_).mut(true); }
  const Object& members() const { return std::get<Ref<Object>>(v_).get(); }
  Object& members() { return std::get<Ref<Object>>(v_).mut(true); }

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
  friend struct Impl;
  struct Num {
    std::string text;
    bool operator==(const Num& o) const = default;
  };
  template <class T>
  struct Node {
    std::atomic<uint32_t> refs{1};
    bool pinned = false;  // a mutable reference was handed out: never shared again
    T data;
  };
  // A counted handle on a shared container. A moved-from handle is empty and
  // reads as an empty container, as a moved-from vector does.
  template <class T>
  class Ref {
   public:
    explicit Ref(Node<T>* n) : n_(n) {}
    Ref(const Ref& o);
    Ref(Ref&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Ref& operator=(const Ref& o) {
      Ref t(o);
      std::swap(n_, t.n_);
      return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
      std::swap(n_, o.n_);
      return *this;
    }
    ~Ref();
    const T& get() const;
    // The container, no longer shared; pin keeps it from being shared again.
    T& mut(bool pin);
    const Node<T>* node() const { return n_; }

   private:
    friend struct Impl;
    Node<T>* n_;
  };
  std::variant<std::monostate, bool, Num, std::string, Ref<Array>, Ref<Object>> v_;
};

// Reads the first JSON value of text (what follows it is not looked at).
// Strings must be valid UTF-8, escapes included: a lone surrogate escape
// ("\udc00") is refused. A duplicate key keeps its first place and takes
// the later value. On failure gives nullopt and sets *error when given.
std::optional<Value> decode(std::string_view text, std::string* error = nullptr);

// Compact JSON; with sortKeys objects are written in byte order of their keys.
// '<', '>' and '&' are written as they are.
std::string encode(const Value& v, bool sortKeys = false);

// A JSON string literal for s, quotes included.
std::string quote(std::string_view s);

const char* typeName(Type t);

}  // namespace kolv::json
