// Typed reads of a location's engine configuration. The service writes these
// objects; a key of the wrong kind is a fault of the data, reported as a
// TypeError naming the place, never a crash.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.h"

namespace kolv {

// A key of an engine configuration holds another kind of value than expected.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that does not have the expected form (an IPv4 prefix, a number).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kolv

namespace kolv::conf {

// The value under key when it has kind t; nullptr when the key is absent or
// holds null. Any other kind throws TypeError naming path + key.
const json::Value* optional(const json::Value& obj, std::string_view key, json::Type t,
                            std::string_view path = "");

// As optional, but absent or null gives an empty value of kind t.
json::Value copyOr(const json::Value& obj, std::string_view key, json::Type t,
                   std::string_view path = "");

// The value under key when it is a string, else nullptr (no error).
const std::string* text(const json::Value& obj, std::string_view key);

// Whether obj[key] is the string s.
bool textIs(const json::Value& obj, std::string_view key, std::string_view s);

}  // namespace kolv::conf
