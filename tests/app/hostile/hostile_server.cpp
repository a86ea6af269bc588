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
//   /to-http/<path>      302 to /<path> on the plain HTTP port
//   /stall/...           200, and then not a byte more until the client goes
//   /malformed/...       200, {"ok":true,... cut off in the middle
//   /deep/...            200, {"ok":true,"x":[[[... nested 100000 deep
//   /million/...         200, {"ok":true,...} whose lists hold a million items
//   /types/...           200, {"ok":true,...} whose members the pages read have
//                        the wrong types
//   /numbers/...         200, {"ok":true,...} with huge and negative numbers
//   /png/<w>x<h>/...     200, a w by h picture (PNG), its length told
//   /png-bomb/...        200, a PNG whose header claims 30000 by 30000
//   /png-zeros/...       200, a 64 by 64 PNG whose image data inflates to
//                        about 4 GB of zeros (4 MB of it)
//   /jpeg-scans/...      200, a progressive JPEG that claims 4096 by 4096 and
//                        repeats its last scan for 4 MB
//   /svg-bomb/...        200, a small SVG that nests <use> without end
// Usage: kolv-hostile-server <ca.pem to write>. Prints "<https port> <http
// port>" once it listens and ends when its standard input closes. A line
// "sent <path>" on its standard input is answered with "<bytes> <requests>":
// the body bytes it handed to the kernel for that path over every request to
// it, and how many of them it answered with a body, once none of them is
// still being answered (or "busy" after 30 s): what a client let in before it
// stopped reading. Its send buffers are small, so the count is near what the
// client took.
#include <httplib.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "certs.h"
#include "png.h"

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

// What went out per path, and how many answers to it are still going.
struct Sent {
  unsigned long long bytes = 0;
  int going = 0;
  int asked = 0;
};
int g_plainPort = 0;
std::mutex g_mutex;
std::condition_variable g_settled;
std::map<std::string, Sent> g_sent;

// Counts the body bytes of one answer to path; ends with the answer.
struct Counter {
  explicit Counter(std::string p) : path(std::move(p)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_sent[path].going;
    ++g_sent[path].asked;
  }
  void add(size_t n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sent[path].bytes += n;
  }
  void end() {
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_sent[path].going;
    g_settled.notify_all();
  }
  std::string path;
};

// A sink write that counts what the kernel took.
bool counted(Counter& c, httplib::DataSink& sink, const char* data, size_t n) {
  if (!sink.write(data, n)) return false;
  c.add(n);
  return true;
}

std::string sentFor(const std::string& path) {
  std::unique_lock<std::mutex> lock(g_mutex);
  const bool settled = g_settled.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return g_sent[path].going == 0; });
  if (!settled) return "busy";
  return std::to_string(g_sent[path].bytes) + " " + std::to_string(g_sent[path].asked);
}

// The members that the pages' replies carry, for the wrong-typed and the
// numbers replies.
const char* const kMembers[] = {
    "status", "order", "url", "uuid", "periods", "methods", "plans", "presets", "balance",
    "items", "history", "orders", "upcoming", "subs", "sub", "devices", "sessions", "passkeys",
    "tickets", "ticket", "messages", "routers", "router", "promos", "slots", "options", "price",
    "amount", "months", "days", "until", "expire", "ts", "traffic", "gifts", "invites", "info",
    "account", "name", "email", "text", "title", "fee", "on_sale", "count", "total", "error"};

std::string typesReply() {
  // Each member with a type it never has: lists become texts, numbers
  // lists, texts objects, by turns.
  const char* const wrong[] = {R"("x")", "[1,2]", R"({"a":1})", "true", "-7", "null"};
  std::string out = R"({"ok":true)";
  size_t i = 0;
  for (const char* m : kMembers) out += std::string(",\"") + m + "\":" + wrong[i++ % 6];
  return out + "}";
}

std::string numbersReply() {
  const char* const numbers[] = {"1e308", "-1e308", "9223372036854775807", "-9223372036854775808",
                                 "-1", "1e-320", "4294967297", "-0"};
  std::string out = R"({"ok":true)";
  size_t i = 0;
  for (const char* m : kMembers) out += std::string(",\"") + m + "\":" + numbers[i++ % 8];
  return out + "}";
}

std::string millionReply() {
  std::string list = "[0";
  for (int i = 1; i < 1000000; ++i) list += ",0";
  list += "]";
  return R"({"ok":true,"items":)" + list + R"(,"periods":[],"tickets":[]})";
}

std::string deepReply() {
  const size_t depth = 100000;
  return R"({"ok":true,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A PNG of w by h RGB pixels whose header claims claimedW by claimedH.
std::string png(size_t claimedW, size_t claimedH, const std::string& rows, size_t rowBytes) {
  return kolv::png::encode(claimedW, claimedH, rows, rowBytes);
}

// A w by h picture, a colour gradient.
std::string pictureOf(size_t w, size_t h) {
  std::string rows;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      rows += char(x * 255 / std::max<size_t>(1, w - 1));
      rows += char(y * 255 / std::max<size_t>(1, h - 1));
      rows += char(160);
    }
  return png(w, h, rows, w * 3);
}

// A 64 by 64 PNG whose one IDAT is a MiB of zeros, flushed, over and over:
// a flush leaves nothing for the next piece to refer back to, so each piece
// is the same few bytes.
std::string pngZeros() {
  z_stream stream{};
  deflateInit(&stream, 9);
  const std::string mib(1 << 20, '\0');
  const auto piece = [&] {
    std::string out(64 << 10, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
    stream.avail_in = uInt(mib.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FULL_FLUSH);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  std::string idat = piece();
  const std::string again = piece();
  deflateEnd(&stream);
  while (idat.size() + again.size() < 4'000'000) idat += again;
  std::string ihdr;
  kolv::png::bigEndian(ihdr, 64);
  kolv::png::bigEndian(ihdr, 64);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  kolv::png::chunk(out, "IHDR", ihdr);
  kolv::png::chunk(out, "IDAT", idat);
  kolv::png::chunk(out, "IEND", {});
  return out;
}

// A grey progressive JPEG written by hand, its tables of one code each: a
// first scan of the DC, and a scan of the rest, that one repeated until the
// file is 4 MB. Its decoder runs every scan over the whole 4096 by 4096.
std::string jpegScans() {
  const auto two = [](unsigned v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  std::string out = "\xFF\xD8";
  out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  out += std::string("\xFF\xC2\x00\x0B\x08", 5) + two(4096) + two(4096) + std::string("\x01\x01\x11\x00", 4);
  const std::string oneCode = std::string("\x01", 1) + std::string(16, '\0');
  out += std::string("\xFF\xC4\x00\x14\x00", 5) + oneCode;
  out += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10) + "\x7F";
  out += std::string("\xFF\xC4\x00\x14\x10", 5) + oneCode;
  const std::string rest = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00", 10) + "\x7F";
  while (out.size() + rest.size() + 2 <= 4'000'000) out += rest;
  return out + "\xFF\xD9";
}

// A few kilobytes of drawing whose every level uses the one below ten times:
// a drawing reader would spend hours on it.
std::string svgBomb() {
  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="96" height="96"><defs><rect id="l0" width="1" height="1"/>)";
  for (int level = 1; level <= 12; ++level) {
    out += "<g id=\"l" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) out += "<use xlink:href=\"#l" + std::to_string(level - 1) + "\"/>";
    out += "</g>";
  }
  return out + R"(</defs><use xlink:href="#l12"/></svg>)";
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
  auto counter = [&] {
    auto c = std::make_shared<Counter>(p);
    return std::make_pair(c, [c](bool) { c->end(); });
  };
  auto endless = [&](bool json, bool chunked, httplib::Response& r) {
    auto first = std::make_shared<bool>(true);
    const std::string piece = endlessPiece(json);
    auto [c, done] = counter();
    auto provider = [c = c, first, piece, json](size_t, httplib::DataSink& sink) {
      if (*first) {
        *first = false;
        const std::string head = json ? R"({"ok":true,"pad":")" : "[" + kEntry;
        if (!counted(*c, sink, head.data(), head.size())) return false;
      }
      return counted(*c, sink, piece.data(), piece.size());
    };
    if (chunked)
      r.set_chunked_content_provider(kType, provider, done);
    else
      r.set_content_provider(kType, provider, done);
  };
  if (starts("/to/")) return res.set_redirect(p.substr(3), 302);
  if (starts("/to-http/"))
    return res.set_redirect("http://127.0.0.1:" + std::to_string(g_plainPort) + p.substr(8), 302);
  if (starts("/endless-json/")) return endless(true, true, res);
  if (starts("/endless/")) return endless(false, true, res);
  if (starts("/close/")) return endless(false, false, res);
  // A whole body, with its length told or chunked.
  auto whole = [&](std::string body, bool chunked, httplib::Response& r) {
    auto all = std::make_shared<std::string>(std::move(body));
    auto [c, done] = counter();
    auto piece = [all, c = c](size_t offset, httplib::DataSink& sink) {
      return counted(*c, sink, all->data() + offset, std::min(kPiece, all->size() - offset));
    };
    if (!chunked)
      return r.set_content_provider(
          all->size(), kType,
          [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); },
          done);
    r.set_chunked_content_provider(
        kType,
        [all, piece](size_t offset, httplib::DataSink& sink) {
          if (offset >= all->size()) {
            sink.done();
            return true;
          }
          return piece(offset, sink);
        },
        done);
  };
  if (starts("/stall/")) {
    auto [c, done] = counter();
    res.set_chunked_content_provider(
        kType,
        [c = c](size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return sink.is_writable();
        },
        done);
    return;
  }
  if (starts("/malformed/")) return whole(R"({"ok":true,"items":[{"title":"a"},{"title":)", false, res);
  if (starts("/deep/")) return whole(deepReply(), false, res);
  if (starts("/million/")) return whole(millionReply(), true, res);
  if (starts("/types/")) return whole(typesReply(), false, res);
  if (starts("/numbers/")) return whole(numbersReply(), false, res);
  if (starts("/png/")) {
    const size_t w = sizeIn(p);
    const size_t x = p.find('x', 5);
    const size_t h = x == std::string::npos ? 0 : std::strtoull(p.c_str() + x + 1, nullptr, 10);
    return whole(pictureOf(std::min<size_t>(w, 4096), std::min<size_t>(h, 4096)), false, res);
  }
  if (starts("/png-bomb/")) return whole(png(30000, 30000, std::string(3 * 64, '\x80'), 3 * 64), false, res);
  if (starts("/svg-bomb/")) return whole(svgBomb(), false, res);
  if (starts("/png-zeros/")) return whole(pngZeros(), false, res);
  if (starts("/jpeg-scans/")) return whole(jpegScans(), false, res);
  if (starts("/huge-json/")) return whole(objectOf(sizeIn(p)), false, res);
  if (starts("/huge/")) return whole(listOf(sizeIn(p)), false, res);
  if (starts("/chunked-json/")) return whole(objectOf(sizeIn(p)), true, res);
  if (starts("/chunked/")) return whole(listOf(sizeIn(p)), true, res);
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
    s->set_socket_options([](int sock) {
      httplib::default_socket_options(sock);
      const int small = 64 * 1024;
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    });
  }
  const int securePort = secure.bind_to_any_port("127.0.0.1");
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  if (securePort <= 0 || plainPort <= 0) return 1;
  g_plainPort = plainPort;
  std::thread a([&] { secure.listen_after_bind(); });
  std::thread b([&] { plain.listen_after_bind(); });
  std::printf("%d %d\n", securePort, plainPort);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("sent ", 0) == 0) {
      std::printf("%s\n", sentFor(line.substr(5)).c_str());
      std::fflush(stdout);
    }
  }
  // The endless answers hold their threads: no clean stop is waited for.
  std::_Exit(0);
}
