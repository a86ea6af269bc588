/*
 * Looks up keys of a JSON object in a strict and a lenient way. The strict reads throw when the
 * kind is wrong, and the lenient ones treat a wrong kind like a missing key. Pointers returned
 * here lead into the object passed in, so they last no longer than it does.
 */
#include "json_conf.h"

namespace kolv::conf {

namespace {

const char* kindName(json::Type t) {
  switch (t) {
    case json::Type::Array:
      return "a list";
    case json::Type::Object:
      return "an object";
    case json::Type::String:
      return "a text";
    case json::Type::Number:
      return "a number";
    case json::Type::Bool:
      return "a boolean";
    case json::Type::Null:
      return "null";
  }
  return "?";
}

}  // namespace

const json::Value* optional(const json::Value& obj, std::string_view key, json::Type t,
                            std::string_view path) {
  const json::Value* v = obj.find(key);
  // Null is sorted out before the kinds are compared, so it does not throw whatever t is.
  if (!v || v->isNull()) return nullptr;
  if (v->type() != t) {
    throw TypeError(std::string(path) + std::string(key) + " is " + kindName(v->type()) + ", not " +
                    kindName(t));
  }
  return v;
}

json::Value copyOr(const json::Value& obj, std::string_view key, json::Type t,
                   std::string_view path) {
  if (const json::Value* v = optional(obj, key, t, path)) return *v;
  // Meant for lists and objects: any t other than Array ends in an empty object.
  return t == json::Type::Array ? json::Value::array() : json::Value::object();
}

const std::string* text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && v->isString() ? &v->str() : nullptr;
}

bool textIs(const json::Value& obj, std::string_view key, std::string_view s) {
  // A missing key or a value of another kind compares as false, even against an empty s.
  const std::string* t = text(obj, key);
  return t && *t == s;
}

}  // namespace kolv::conf
