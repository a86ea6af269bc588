/*
 * Answers two requests with JSON params: one checks a config, the other pings outbounds. Both read
 * their params through object and field first, so a malformed request ends as an Error before
 * kolvcore is called. The config then passes through prepare, or the outbounds through bind, and
 * kolvcore gets that result, not the client's text.
 */
#include "desktop/methods_engine.h"

#include "desktop/prepare.h"
#include "kolvcore/core.h"

namespace kolvd {

namespace json = kolv::json;

namespace {

// Absent fields keep their zero value; a field of another type is an error.
Error field(const json::Value& params, const char* key, std::string* out) {
  const json::Value* v = params.find(key);
  // An explicit null counts as absent, so *out keeps what the caller put there.
  if (!v || v->isNull()) return {};
  if (!v->isString()) return Error(std::string("params: ") + key + " is not a string");
  *out = v->str();
  return {};
}

Error field(const json::Value& params, const char* key, int64_t* out) {
  const json::Value* v = params.find(key);
  if (!v || v->isNull()) return {};
  auto n = v->asInt64();
  if (!n) return Error(std::string("params: ") + key + " is not an integer");
  *out = *n;
  return {};
}

Error object(const json::Value* params) {
  if (!params) return Error("params: missing");
  if (!params->isObject()) return Error("params: not an object");
  return {};
}

}  // namespace

Result<json::Value> checkMethod(const json::Value* params) {
  if (Error e = object(params)) return e;
  std::string config;
  if (Error e = field(*params, "config", &config)) return e;
  Result<Prepared> p = prepare(config, false, [] { return Result<int>(1); });
  // A config that fails is still an answered call: the reason is the value, and a default Value
  // means neither step objected. Only bad params give an Error.
  if (!p.ok()) return json::Value(p.error.text);
  if (std::string e = kolvcore::Check(p->config); !e.empty()) return json::Value(e);
  return json::Value();
}

Result<json::Value> pingMethod(const json::Value* params, const std::string& adapter) {
  if (Error e = object(params)) return e;
  std::string outbounds, url;
  // If absent, these reach Ping as 0.
  int64_t timeout = 0, workers = 0;
  if (Error e = field(*params, "outbounds", &outbounds)) return e;
  if (Error e = field(*params, "timeout", &timeout)) return e;
  if (Error e = field(*params, "url", &url)) return e;
  if (Error e = field(*params, "workers", &workers)) return e;
  Result<std::string> bound = kolvd::bind(outbounds, adapter);
  if (!bound.ok()) return bound.error;
  kolvcore::PingResult r = kolvcore::Ping(*bound, timeout, url, workers);
  if (!r.error.empty()) return Error(r.error);
  // Ping gives its results as JSON text; decoding lets the reply carry them as a value, not a
  // quoted string.
  std::optional<json::Value> results = json::decode(r.results);
  if (!results) return Error("ping: unreadable results");
  return std::move(*results);
}

}  // namespace kolvd
