// A configuration from a client: prepare never crashes, and what it lets
// through is the daemon's own form and passes the same check again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/prepare.h"

namespace json = kolv::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kolvd::Result<kolvd::Prepared> p = kolvd::prepare(text, size % 2 == 0, [] { return kolvd::Result<int>(1080); });
  if (!p.ok()) {
    if (!p.error.text.starts_with("config: ")) std::abort();
    return 0;
  }
  std::optional<json::Value> out = json::decode(p->config);
  if (!out || !out->isObject() || p->config.back() != '\n') std::abort();
  if (kolvd::inspect(*out, "")) std::abort();
  if (p->mode != "tun" && p->mode != "proxy") std::abort();
  return 0;
}
