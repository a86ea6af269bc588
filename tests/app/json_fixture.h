// JSON fixtures written inline in the configuration tests.
#pragma once

#include <stdexcept>
#include <string>

#include "json/json.h"

namespace kolv::test {

inline json::Value J(const std::string& text) {
  std::string error;
  auto v = json::decode(text, &error);
  if (!v) throw std::runtime_error("bad fixture: " + error + ": " + text);
  return *v;
}

}  // namespace kolv::test
