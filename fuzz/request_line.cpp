// A request line as any local client may send it: decoding never crashes,
// and what it decodes is valid UTF-8 JSON that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/proto.h"

namespace json = kolv::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  kolvd::Result<kolvd::Request> r = kolvd::decodeRequest(line);
  if (!r.ok()) return 0;
  // The reply carries the id and the method name back to the client.
  std::string reply = kolvd::responseLine(r->id, kolvd::Reply{json::Value(r->method), {}});
  if (!json::decode(reply)) std::abort();
  if (r->params) {
    std::string text = json::encode(*r->params);
    std::optional<json::Value> again = json::decode(text);
    if (!again || !(*again == *r->params) || json::encode(*again, true) != json::encode(*r->params, true))
      std::abort();
    json::Value copy = *r->params;  // shared, then changed on one side only
    if (copy.isObject()) copy.set("k", 1);
    if (copy.isArray()) copy.push(1);
    if (json::encode(*r->params) != text) std::abort();
  }
  return 0;
}
