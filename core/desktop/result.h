// Error values: the daemon never throws across a task; a failure is a text
// that a peer or the log will see.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kolvd {

// An error or none; empty text means none.
struct Error {
  std::string text;
  Error() = default;
  Error(std::string t) : text(std::move(t)) {}
  Error(const char* t) : text(t) {}
  explicit operator bool() const { return !text.empty(); }
};

// A value or an error.
template <class T>
struct Result {
  std::optional<T> value;
  Error error;
  Result(T v) : value(std::move(v)) {}
  Result(Error e) : error(std::move(e)) {}
  bool ok() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

}  // namespace kolvd
