// A latency probe's outbounds from a client: bind never crashes, and what it
// gives back passes the check again with every object tied to the adapter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/prepare.h"

namespace json = kolv::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kolvd::Result<std::string> b = kolvd::bind(text, "eth0");
  if (!b.ok()) return 0;
  std::optional<json::Value> out = json::decode(*b);
  if (!out || !out->isArray()) std::abort();
  if (kolvd::inspect(*out, "")) std::abort();
  for (const json::Value& o : out->items()) {
    if (!o.isObject()) continue;
    const json::Value* s = o.find("streamSettings");
    const json::Value* so = s ? s->find("sockopt") : nullptr;
    const json::Value* i = so ? so->find("interface") : nullptr;
    if (!i || !i->isString() || i->str() != "eth0") std::abort();
  }
  return 0;
}
