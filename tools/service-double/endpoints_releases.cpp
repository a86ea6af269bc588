// Releases: the signed release list on every mirror and on extra places, the
// release answer for a signed-out app, and installer downloads.
//
// The list is signed with an Ed25519 key made for this run; a second key,
// trusted by no one, signs lists that must be refused.
//
// Paths:
//   GET  /app/releases.json, /lists/...   the signed list (302s under /lists/redirect/N)
//   POST /api/app/release                 the fed answer
//   GET  /files/NAME                      an installer
// Control (JSON bodies):
//   GET  /releases/key       {"key": base64, "other": base64}
//   POST /releases/list      {"document": {...} | "signed": text, "key": "run"|"other",
//                             "raw": text, "size": N, "path": "/app/releases.json",
//                             "mirror": I}; no path: every list path
//   POST /releases/release   the members of the /api/app/release answer;
//                            {"unreachable": true}: not the service's answer
//   POST /releases/file      {"name", "content_base64" | "size": N, "chunked": bool,
//                             "fails": N, "stall_at": N, "status": N}
//                            -> {"sha256", "size", "path"}
//   POST /releases/go        stalled downloads go on
//   GET  /releases/asked     {"lists": {"I:path": n}, "files": {"I:name": n}, "release": n}
//   POST /releases/reset     everything above forgotten (the keys stay)
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service.h"

namespace kolv::fake {
namespace {

// Serves signed release lists, a release answer and installer downloads, all set beforehand
// through the control handlers. A control call builds the envelope or File first and stores it in
// one shared Releases under the service's lock; the app-side handlers then look it up by path,
// mirror or name and count each ask. Download bodies are produced piece by piece after the handler
// has returned, so they hold their own reference to the File. Stalled ones wait on a separate
// Gate, which the go and reset controls open.
constexpr size_t kPiece = 64 * 1024;

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string publicBase64;
};

// Publishes the raw 32-byte public key in base64, with no DER or PEM wrapping, so a reader must
// load it as a raw Ed25519 key.
Key makeKey() {
  Key k;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k.pkey) != 1)
    throw std::runtime_error("releases: no Ed25519 key");
  EVP_PKEY_CTX_free(ctx);
  std::string pub(32, '\0');
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(k.pkey, reinterpret_cast<unsigned char*>(pub.data()), &len);
  k.publicBase64 = base64(pub);
  return k;
}

const Key& runKey() {
  // Made on the first call and kept for the whole process, so every list signed with it matches
  // the one public key that /releases/key hands out.
  static const Key k = makeKey();
  return k;
}
const Key& otherKey() {
  static const Key k = makeKey();
  return k;
}

std::string sign(const Key& key, const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument must be null and the whole message goes
  // through the one-shot EVP_DigestSign; there is no update step for it. The signature is 64
  // bytes.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.pkey) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("releases: cannot sign");
  EVP_MD_CTX_free(ctx);
  return base64(sig);
}

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xAF gives "a", then "f".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// One installer: its bytes are `exact`, or `size` bytes repeating `block`.
struct File {
  std::string exact;
  // An empty block is what marks a file as exact. The size cannot serve for that, since a sized
  // file may be 0 bytes long.
  std::string block;
  size_t size = 0;
  bool chunked = false;
  long fails = 0;  // requests left that break off halfway
  size_t stallAt = std::string::npos;
  int status = 200;

  // Appends bytes [at, at + n) to out without clearing it; the caller keeps the range inside the
  // file. With a block of 1048576 bytes, at = 1000000 and n = 100000 takes 48576 bytes to the
  // block's end, then 51424 from its start.
  void fill(size_t at, size_t n, std::string& out) const {
    if (block.empty()) {
      out.append(exact, at, n);
      return;
    }
    while (n > 0) {
      const size_t off = at % block.size();
      const size_t take = std::min(n, block.size() - off);
      out.append(block, off, take);
      at += take;
      n -= take;
    }
  }
};

// Stalled downloads wait here, apart from the service's lock.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // A count and not a flag: each waiter compares it with the value it saw at its request, so one
  // opening frees the downloads already asked for, while later ones stall again.
  unsigned long opened = 0;
};
Gate& gate() {
  static Gate g;
  return g;
}

struct Releases {
  std::map<std::string, std::string> lists;  // "I:path", "path" or "" -> envelope
  json::Object release;                      // members of the release answer
  // Shared with running downloads, so replacing or forgetting an entry does not pull the bytes
  // from under them.
  std::map<std::string, std::shared_ptr<File>> files;
  std::map<std::string, long> listAsked, fileAsked;
  long releaseAsked = 0;
};
Releases& data() {  // touched under the service's lock only
  static Releases r;
  return r;
}

std::string at(int mirror, const std::string& what) { return std::to_string(mirror) + ":" + what; }

Reply listReply(State&, const Call& call) {
  Releases& r = data();
  const std::string redirect = "/lists/redirect/";
  // Counts down by one per hop: /lists/redirect/2 leads to /1, then to /0, which falls through and
  // is answered with a list. Text that is not a number reads as 0 and falls through as well.
  if (call.path.compare(0, redirect.size(), redirect) == 0) {
    const int n = std::atoi(call.path.c_str() + redirect.size());
    if (n > 0) {
      Reply moved;
      moved.status = 302;
      moved.headers.emplace_back("Location", redirect + std::to_string(n - 1));
      moved.raw = "";
      return moved;
    }
  }
  if (call.path == "/lists/tohttp") {
    Reply moved;
    moved.status = 302;
    moved.headers.emplace_back("Location", "http://127.0.0.1:9/app/releases.json");
    moved.raw = "";
    return moved;
  }
  // Redirects have returned by now, so a chain of hops counts once, under its last path. An ask
  // that ends in 404 is counted too.
  ++r.listAsked[at(call.mirror, call.path)];
  // The most particular list wins: first this mirror and path, then the path on any mirror, then
  // the list stored under the empty key.
  for (const std::string& key : {at(call.mirror, call.path), call.path, std::string()}) {
    auto it = r.lists.find(key);
    if (it == r.lists.end()) continue;
    Reply reply;
    reply.raw = it->second;
    reply.contentType = "application/json";
    return reply;
  }
  return fail(404, "no_list");
}

Reply releaseReply(State&, const Call&) {
  Releases& r = data();
  ++r.releaseAsked;
  // {"unreachable": true}: answered, but not as the service answers.
  bool unreachable = false;
  // Only a boolean true counts; with any other value the member goes out in the normal answer like
  // the rest.
  for (const auto& [k, v] : r.release)
    if (k == "unreachable" && v.isBool() && v.boolean()) unreachable = true;
  if (unreachable) {
    Reply down;
    down.status = 502;
    down.raw = "<html>bad gateway</html>";
    down.contentType = "text/html";
    return down;
  }
  return ok(r.release);
}

Reply fileReply(State&, const Call& call) {
  Releases& r = data();
  const std::string name = call.path.substr(std::string("/files/").size());
  ++r.fileAsked[at(call.mirror, name)];
  auto it = r.files.find(name);
  if (it == r.files.end()) return fail(404, "no_file");
  std::shared_ptr<File> file = it->second;
  // Comes before the fails count, so a refused request does not use up one of the downloads due to
  // break off.
  if (file->status != 200) return fail(file->status, "refused");
  const bool cut = file->fails > 0;
  // Used up when the request arrives, not when the transfer breaks: with fails at 2, the next two
  // requests are cut and the third is whole.
  if (cut) --file->fails;
  const size_t total = file->block.empty() ? file->exact.size() : file->size;
  const size_t stop = cut ? total / 2 : total;
  unsigned long opened;
  {
    // Noted at the request, so an opening that comes before the download reaches its stall point
    // still lets it through. The gate's lock is taken inside the service's here; never take them
    // the other way round.
    std::lock_guard lock(gate().mu);
    opened = gate().opened;
  }

  Reply reply;
  reply.raw = "";
  // The whole total even for a cut download, so the body ends short of the length given. A chunked
  // file leaves the length unset.
  if (!file->chunked) reply.length = total;
  // Runs after the handler is done, so it captures by value and reads only File members that stay
  // unchanged once the file is stored. Keep it away from fails, which later requests still change.
  reply.stream = [file, stop, total, opened](size_t sent, std::string& out) {
    // Checked before the end of the file, so a stall_at equal to the size holds back the finish
    // after the last byte, and 0 holds back the first. Once the gate has opened, later pieces pass
    // without waiting.
    if (sent >= file->stallAt) {
      std::unique_lock lock(gate().mu);
      // Until told to go on; a test that forgets ends it after a while.
      if (!gate().cv.wait_for(lock, std::chrono::seconds(120),
                              [&] { return gate().opened != opened; }))
        return false;
    }
    if (sent >= stop) return stop == total;  // complete, or broken off halfway
    size_t end = std::min(stop, sent + kPiece);
    // Ends the piece right at the stall point. With stall_at 100000 the pieces end at 65536 and
    // 100000, then the wait begins; without this the second would run on to 131072.
    if (sent < file->stallAt) end = std::min(end, file->stallAt);
    file->fill(sent, end - sent, out);
    return true;
  };
  return reply;
}

void bad(httplib::Response& res, const std::string& why) {
  answer(res, 400, json::Value(json::Object{{"ok", false}, {"error", why}}));
}

std::optional<json::Value> objectBody(const httplib::Request& req) {
  // No body counts as an empty object, so a bare POST is accepted; anything else that is not a
  // JSON object gives nullopt and the caller's 400.
  if (req.body.empty()) return json::Value::object();
  std::optional<json::Value> v = json::decode(req.body);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

std::optional<int64_t> intOf(const json::Value& v, const char* key) {
  const json::Value* x = v.find(key);
  return x ? x->asInt64() : std::nullopt;
}

void controls(httplib::Server& control, Service& service) {
  control.Get("/releases/key", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200,
           json::Value(json::Object{{"ok", true},
                                    {"key", runKey().publicBase64},
                                    {"other", otherKey().publicBase64}}));
  });

  control.Post("/releases/list", [&service](const httplib::Request& req, httplib::Response& res) {
    const std::optional<json::Value> body = objectBody(req);
    if (!body) return bad(res, "body is not a JSON object");
    std::string envelope;
    // Stored as given, without signing, so the envelope itself can be malformed.
    if (const json::Value* raw = body->find("raw"); raw && raw->isString()) {
      envelope = raw->str();
    } else {
      std::string text;
      if (const json::Value* s = body->find("signed"); s && s->isString())
        text = s->str();
      else if (const json::Value* d = body->find("document"))
        text = json::encode(*d);
      else
        return bad(res, "no document");
      const json::Value* k = body->find("key");
      // Any value but "other", or none, signs with the run key.
      const Key& key = k && k->isString() && k->str() == "other" ? otherKey() : runKey();
      json::Value env = json::Value::object();
      env.set("signed", text);
      // The signature covers the text in "signed", not the envelope around it, so a reader must
      // check the decoded string and not encode the document anew.
      env.set("sig", sign(key, text));
      envelope = json::encode(env);
    }
    if (const std::optional<int64_t> size = intOf(*body, "size")) {
      // Padding can only grow the envelope: 1200 bytes with size 5000 gain 3800 blanks. They lie
      // outside the signed text, so the signature still holds.
      if (*size < int64_t(envelope.size())) return bad(res, "the list is larger than size");
      envelope.append(size_t(*size) - envelope.size(), ' ');  // trailing blanks are JSON
    }
    std::string key;
    if (const json::Value* p = body->find("path"); p && p->isString()) key = p->str();
    // A mirror alone gives "1:/app/releases.json", a path alone stays as it is, and neither leaves
    // the empty key that listReply tries last.
    if (const std::optional<int64_t> m = intOf(*body, "mirror"))
      key = at(int(*m), key.empty() ? "/app/releases.json" : key);
    // Read before the move below, which gives the envelope's contents away.
    const size_t bytes = envelope.size();
    service.run([&](State&) { data().lists[key] = std::move(envelope); });
    answer(res, 200, json::Value(json::Object{{"ok", true}, {"bytes", int64_t(bytes)}}));
  });

  control.Post("/releases/release", [&service](const httplib::Request& req,
                                               httplib::Response& res) {
    const std::optional<json::Value> body = objectBody(req);
    if (!body) return bad(res, "body is not a JSON object");
    json::Object members = body->members();
    // Replaces the whole answer and merges nothing, so an empty body clears it.
    service.run([&](State&) { data().release = std::move(members); });
    answer(res, 200, json::Value(json::Object{{"ok", true}}));
  });

  control.Post("/releases/file", [&service](const httplib::Request& req, httplib::Response& res) {
    const std::optional<json::Value> body = objectBody(req);
    if (!body) return bad(res, "body is not a JSON object");
    const json::Value* n = body->find("name");
    if (!n || !n->isString() || n->str().empty() || n->str().find('/') != std::string::npos)
      return bad(res, "bad name");
    auto file = std::make_shared<File>();
    if (const json::Value* c = body->find("content_base64"); c && c->isString()) {
      file->exact = unbase64(c->str());
    } else {
      const std::optional<int64_t> size = intOf(*body, "size");
      // A negative size must stop here, since the cast to size_t would make it enormous.
      if (!size || *size < 0) return bad(res, "no content");
      file->size = size_t(*size);
      // One random mebibyte stands for any size without holding the whole file in memory. It is
      // drawn once per feed, so repeated downloads match the digest, while feeding the same name
      // again gives new bytes.
      file->block.resize(1 << 20);
      RAND_bytes(reinterpret_cast<unsigned char*>(file->block.data()), int(file->block.size()));
    }
    if (const json::Value* c = body->find("chunked"); c && c->isBool()) file->chunked = c->boolean();
    if (const std::optional<int64_t> f = intOf(*body, "fails")) file->fails = long(*f);
    if (const std::optional<int64_t> s = intOf(*body, "stall_at")) file->stallAt = size_t(*s);
    if (const std::optional<int64_t> s = intOf(*body, "status")) file->status = int(*s);

    const size_t total = file->block.empty() ? file->exact.size() : file->size;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string piece;
    // Goes through the same fill as the downloads, so the digest is that of the full file even
    // when fails or status will spoil the transfer. It is done before service.run, so the
    // service's lock is not held while hashing.
    for (size_t at = 0; at < total; at += piece.size()) {
      piece.clear();
      file->fill(at, std::min(kPiece * 16, total - at), piece);
      EVP_DigestUpdate(ctx, piece.data(), piece.size());
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);

    const std::string name = n->str();
    service.run([&](State&) { data().files[name] = file; });
    answer(res, 200,
           json::Value(json::Object{{"ok", true},
                                    {"sha256", hex(digest, len)},
                                    {"size", int64_t(total)},
                                    {"path", "/files/" + name}}));
  });

  control.Post("/releases/go", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(gate().mu);
      ++gate().opened;
    }
    gate().cv.notify_all();
    answer(res, 200, json::Value(json::Object{{"ok", true}}));
  });

  control.Get("/releases/asked", [&service](const httplib::Request&, httplib::Response& res) {
    json::Value out = json::Value::object();
    service.run([&](State&) {
      json::Value lists = json::Value::object();
      for (const auto& [k, v] : data().listAsked) lists.set(k, int64_t(v));
      json::Value files = json::Value::object();
      for (const auto& [k, v] : data().fileAsked) files.set(k, int64_t(v));
      out.set("ok", true);
      out.set("lists", std::move(lists));
      out.set("files", std::move(files));
      out.set("release", int64_t(data().releaseAsked));
    });
    answer(res, 200, std::move(out));
  });

  control.Post("/releases/reset", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) { data() = Releases{}; });
    {
      std::lock_guard lock(gate().mu);
      // Goes on counting and is not set back to 0, because a download still waiting compares
      // against an earlier value. Without this step a reset would leave stalled downloads waiting
      // for their timeout.
      ++gate().opened;
    }
    gate().cv.notify_all();
    answer(res, 200, json::Value(json::Object{{"ok", true}}));
  });
}

// The keys that end in a slash cover a family of paths; their handlers read the rest from
// call.path.
const Topic topic{[](Endpoints& t) {
                    t["/app/releases.json"] = listReply;
                    t["/lists/"] = listReply;
                    t["/api/app/release"] = releaseReply;
                    t["/files/"] = fileReply;
                  },
                  controls};

}  // namespace
}  // namespace kolv::fake
