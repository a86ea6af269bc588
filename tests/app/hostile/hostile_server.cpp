// A hostile server on loopback, for tests and benchmarks: HTTPS (a test CA of
// its own) and plain HTTP on two ports, answering every GET and POST by the
// first parts of its path:
//   /endless/...         200, a server list that never ends (chunked)
//   /endless-json/...    200, a JSON object that never ends (chunked)
//   /close/...           200, a server list without a length, never closed
//   /huge/<n>/...        200, a whole server list of exactly n bytes (blank-padded)
//   /huge-json/<n>/...   200, a whole {"ok":true,...} object of exactly n bytes
//   /chunked/<n>/..., /chunked-json/<n>/...
//                        the same two, chunked: no length is told beforehand
//   /to/<path>           302 to /<path> on the same server
// Usage: kolv-hostile-server <ca.pem to write>. Prints "<https port> <http
// port>" once it listens and ends when its standard input closes.
#include <httplib.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "certs.h"

namespace {

constexpr size_t kPiece = 64 * 1024;
// A type the server library does not compress: the bytes go out as they are.
constexpr const char* kType = "application/octet-stream";
const std::string kEntry = R"({"remarks":"Сервер","outbounds":[{"protocol":"freedom","tag":"direct"}]})";

// A whole list of exactly n bytes: one location, then blanks.
std::string listOf(size_t n) {
  std::string out = "[" + kEntry;
  if (out.size() + 1 < n) out.append(n - out.size() - 1, ' ');
  out += "]";
  return out;
}

std::string objectOf(size_t n) {
  const std::string head = R"({"ok":true,"pad":")";
  std::string out = head;
  if (n > head.size() + 2) out.append(n - head.size() - 2, 'a');
  out += "\"}";
  return out;
}

std::string endlessPiece(bool json) {
  std::string piece;
  while (piece.size() < kPiece) piece += json ? std::string(1024, 'a') : "," + kEntry;
  return piece;
}

// The piece of path after the first slash-separated part, as a number.
size_t sizeIn(const std::string& path) {
  const size_t a = path.find('/', 1);
  if (a == std::string::npos) return 0;
  return std::strtoull(path.c_str() + a + 1, nullptr, 10);
}

void handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  auto starts = [&](const char* prefix) { return p.rfind(prefix, 0) == 0; };
  auto endless = [](bool json, bool chunked, httplib::Response& r) {
    auto first = std::make_shared<bool>(true);
    const std::string piece = endlessPiece(json);
    auto provider = [first, piece, json](size_t, httplib::DataSink& sink) {
      if (*first) {
        *first = false;
        const std::string head = json ? R"({"ok":true,"pad":")" : "[" + kEntry;
        if (!sink.write(head.data(), head.size())) return false;
      }
      return sink.write(piece.data(), piece.size());
    };
    const char* type = kType;
    if (chunked)
      r.set_chunked_content_provider(type, provider);
    else
      r.set_content_provider(type, provider);
  };
  if (starts("/to/")) return res.set_redirect(p.substr(3), 302);
  if (starts("/endless-json/")) return endless(true, true, res);
  if (starts("/endless/")) return endless(false, true, res);
  if (starts("/close/")) return endless(false, false, res);
  auto chunked = [](std::string body, httplib::Response& r) {
    auto whole = std::make_shared<std::string>(std::move(body));
    r.set_chunked_content_provider(kType, [whole](size_t offset, httplib::DataSink& sink) {
      if (offset >= whole->size()) {
        sink.done();
        return true;
      }
      return sink.write(whole->data() + offset, std::min(kPiece, whole->size() - offset));
    });
  };
  if (starts("/huge-json/")) return res.set_content(objectOf(sizeIn(p)), kType);
  if (starts("/huge/")) return res.set_content(listOf(sizeIn(p)), kType);
  if (starts("/chunked-json/")) return chunked(objectOf(sizeIn(p)), res);
  if (starts("/chunked/")) return chunked(listOf(sizeIn(p)), res);
  res.status = 404;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kolv-hostile-server <ca.pem>\n");
    return 2;
  }
  const kolv::fake::Tls& tls = kolv::fake::makeTls();
  std::ofstream(argv[1]) << tls.caPem;

  httplib::SSLServer secure([&](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate(&ctx, tls.server.cert) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, tls.server.key) == 1;
  });
  httplib::Server plain;
  for (httplib::Server* s : {static_cast<httplib::Server*>(&secure), &plain}) {
    s->Get(".*", handle);
    s->Post(".*", handle);
    s->set_read_timeout(5, 0);
  }
  const int securePort = secure.bind_to_any_port("127.0.0.1");
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  if (securePort <= 0 || plainPort <= 0) return 1;
  std::thread a([&] { secure.listen_after_bind(); });
  std::thread b([&] { plain.listen_after_bind(); });
  std::printf("%d %d\n", securePort, plainPort);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  // The endless answers hold their threads: no clean stop is waited for.
  std::_Exit(0);
}
