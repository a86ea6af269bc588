// A latency probe's outbounds from a client: bind never crashes, every object
// it gives back is tied to the adapter, and with that tie taken off again
// (the interface is the daemon's own option, which no client may set) the
// result passes the check again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/prepare.h"

namespace json = kolv::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kolvd::Result<std::string> b = kolvd::bind(text, "eth0");
  kolvd::Result<std::string> untied = kolvd::bind(text, "");
  if (b.ok() != untied.ok()) std::abort();
  if (!b.ok()) return 0;
  std::optional<json::Value> out = json::decode(*b);
  std::optional<json::Value> plain = json::decode(*untied);
  if (!out || !out->isArray() || !plain || !plain->isArray()) std::abort();
  if (kolvd::inspect(*plain, "")) std::abort();
  for (json::Value& o : out->items()) {
    if (!o.isObject()) continue;
    json::Value* s = o.find("streamSettings");
    json::Value* so = s ? s->find("sockopt") : nullptr;
    const json::Value* i = so ? so->find("interface") : nullptr;
    if (!i || !i->isString() || i->str() != "eth0") std::abort();
    so->erase("interface");
  }
  if (kolvd::inspect(*out, "")) std::abort();
  return 0;
}
