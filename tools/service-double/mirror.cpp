#include "mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kolv::fake {

namespace {
constexpr size_t kSeenKept = 20;
constexpr auto kTrickleEvery = std::chrono::milliseconds(50);

// The server library adds the socket's addresses as if they were headers.
bool pseudoHeader(const std::string& name) {
  return name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
         name == "REMOTE_PORT";
}
}  // namespace

bool modeKind(const std::string& name, Mode::Kind* kind) {
  static const std::pair<const char*, Mode::Kind> names[] = {
      {"service", Mode::Kind::Service}, {"refuse", Mode::Kind::Refuse},
      {"stall", Mode::Kind::Stall},     {"trickle", Mode::Kind::Trickle},
      {"badtls", Mode::Kind::BadTls},   {"fixed", Mode::Kind::Fixed},
  };
  for (const auto& [n, k] : names) {
    if (name == n) {
      *kind = k;
      return true;
    }
  }
  return false;
}

Mirror::Mirror(int index, Service& service, const Tls& tls)
    : index_(index), service_(service), tls_(tls) {}

Mirror::~Mirror() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  if (server_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  releasePort();
}

void Mirror::holdPort() {
  if (held_ >= 0 || port_ <= 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without address reuse first, so that no one else's reusing bind can
  // share the port; connections of the server that just closed may still
  // be winding down on it, and then reuse is the only way.
  for (const int reuse : {0, 1}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      held_ = fd;
      return;
    }
    ::close(fd);
  }
}

void Mirror::releasePort() {
  if (held_ < 0) return;
  ::close(held_);
  held_ = -1;
}

bool Mirror::badTls() {
  std::lock_guard lock(mu_);
  return mode_.kind == Mode::Kind::BadTls;
}

void Mirror::start() {
  auto server = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&ctx, tls_.server.cert) != 1) return false;
    if (SSL_CTX_use_PrivateKey(&ctx, tls_.server.key) != 1) return false;
    // The certificate is chosen per handshake, so "badtls" needs no restart.
    SSL_CTX_set_cert_cb(
        &ctx,
        [](SSL* ssl, void* arg) -> int {
          auto* self = static_cast<Mirror*>(arg);
          if (!self->badTls()) return 1;
          return SSL_use_certificate(ssl, self->tls_.stranger.cert) == 1 &&
                         SSL_use_PrivateKey(ssl, self->tls_.stranger.key) == 1
                     ? 1
                     : 0;
        },
        this);
    return true;
  });
  if (!server->is_valid()) throw std::runtime_error("mirror: TLS set-up failed");
  // Stalled requests hold a thread each.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Headers and body go out as separate writes; without this each reply
  // waits for the peer's delayed ACK.
  server->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->Post(".*", handler);
  server->Get(".*", handler);
  releasePort();
  if (port_ == 0) {
    port_ = server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("mirror: no port");
  } else if (!server->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("mirror: port " + std::to_string(port_) + " is taken");
  }
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // stop() does nothing to a server that has not begun to run.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Mirror::stopListening() {
  if (!server_) return;
  // The port closes at once; connections still open (kept alive by a client
  // that has not closed them yet) end on their own, so the wait for them
  // happens aside.
  server_->stop();
  holdPort();
  std::thread([server = std::move(server_), thread = std::move(thread_)]() mutable {
    if (thread.joinable()) thread.join();
    server.reset();
  }).detach();
}

void Mirror::setMode(Mode mode) {
  const bool refuse = mode.kind == Mode::Kind::Refuse;
  {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
    ++generation_;
  }
  wake_.notify_all();
  if (refuse && server_) stopListening();
  if (!refuse && !server_) start();
}

json::Value Mirror::seen() {
  std::lock_guard lock(mu_);
  json::Value list = json::Value::array();
  for (const json::Value& r : seen_) list.push(r);
  json::Value out = json::Value::object();
  out.set("count", count_);
  out.set("requests", std::move(list));
  return out;
}

void Mirror::clearSeen() {
  std::lock_guard lock(mu_);
  count_ = 0;
  seen_.clear();
}

void Mirror::handle(const httplib::Request& req, httplib::Response& res) {
  Call call;
  call.mirror = index_;
  call.method = req.method;
  call.path = req.path;
  for (const auto& [k, v] : req.params) call.query.emplace(k, v);
  call.rawBody = req.body;
  for (const auto& [k, v] : req.headers)
    if (!pseudoHeader(k)) call.headers.emplace(k, v);
  if (!req.body.empty()) {
    std::optional<json::Value> body = json::decode(req.body);
    call.body = body ? std::move(*body) : json::Value(req.body);
  }

  std::unique_lock lock(mu_);
  ++count_;
  json::Value record = json::Value::object();
  record.set("method", req.method);
  record.set("path", req.path);
  record.set("peer", req.remote_port);  // a new port means a new connection
  json::Value headers = json::Value::object();
  for (const auto& [k, v] : call.headers) headers.set(k, v);
  record.set("headers", std::move(headers));
  record.set("body", req.body);
  seen_.push_back(std::move(record));
  if (seen_.size() > kSeenKept) seen_.pop_front();
  const Mode mode = mode_;
  const uint64_t generation = generation_;

  switch (mode.kind) {
    case Mode::Kind::Stall:
      // Until the mode changes or the double ends.
      wake_.wait(lock, [&] { return generation_ != generation || closing_; });
      res.status = 503;
      return;
    case Mode::Kind::Trickle:
      lock.unlock();
      // A type the HTTP library does not compress: it would squeeze every
      // blank through its compressor.
      res.set_chunked_content_provider(
          "application/octet-stream", [this, generation](size_t, httplib::DataSink& sink) {
            {
              std::unique_lock l(mu_);
              if (wake_.wait_for(l, kTrickleEvery,
                                 [&] { return generation_ != generation || closing_; }))
                return false;
            }
            return sink.write(" ", 1);
          });
      return;
    case Mode::Kind::Fixed:
      lock.unlock();
      {
        res.status = mode.status;
        std::string type = "text/html; charset=utf-8";
        for (const auto& [k, v] : mode.headers) {
          if (strcasecmp(k.c_str(), "Content-Type") == 0)
            type = v;
          else
            res.set_header(k, v);
        }
        sendAsIs(res, mode.body, type);
        return;
      }
    case Mode::Kind::Service:
    case Mode::Kind::Refuse:
    case Mode::Kind::BadTls:
      break;
  }
  lock.unlock();
  // "badtls" too: a client that took the stranger's certificate gets the service.
  const Reply reply = service_.handle(call);
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.stream && reply.length) {
    res.set_content_provider(
        *reply.length, reply.contentType,
        [stream = reply.stream](size_t sent, size_t, httplib::DataSink& sink) {
          std::string piece;
          return stream(sent, piece) && !piece.empty() && sink.write(piece.data(), piece.size());
        });
  } else if (reply.stream) {
    res.set_chunked_content_provider(
        reply.contentType, [stream = reply.stream](size_t sent, httplib::DataSink& sink) {
          std::string piece;
          if (!stream(sent, piece)) return false;
          if (piece.empty()) {
            sink.done();
            return true;
          }
          return sink.write(piece.data(), piece.size());
        });
  } else if (reply.raw) {
    sendAsIs(res, *reply.raw, reply.contentType);
  } else {
    sendAsIs(res, json::encode(reply.body), "application/json; charset=utf-8");
  }
}

}  // namespace kolv::fake
