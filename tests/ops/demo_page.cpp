// A tiny web page on loopback for scripts/run, so the demo needs nothing
// beyond the build:
//   ops_demo_page port    prints a free TCP port on 127.0.0.1 and exits
//   ops_demo_page serve   serves one page on a free port, printing "port N" first
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPage = "KOLV: this page came through the tunnel\n";

// The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
// back which. The caller owns the returned socket; on failure it gets -1 and port is left as it
// was.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen on 127.0.0.1");
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

void answer(int c) {
  // Connections are served one at a time, so without these bounds a silent client would hold up
  // the next ones for as long as it stays.
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[1024];
  // The request is read only as far as its blank line, or to about 16 KiB, and what it asks for
  // plays no part in the reply.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string body = kPage;
  // Content-Length counts the body's bytes: 40 for kPage.
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  std::string word = argc == 2 ? argv[1] : "";
  int port = 0;
  if (word == "port") {
    int fd = listenLoopback(&port);
    if (fd < 0) return 1;
    ::close(fd);
    std::printf("%d\n", port);
    return 0;
  }
  if (word != "serve") {
    std::fprintf(stderr, "usage: ops_demo_page port|serve\n");
    return 2;
  }
  int fd = listenLoopback(&port);
  if (fd < 0) return 1;
  std::printf("port %d\n", port);
  // Standard output into a pipe is buffered in full and the loop below does not return, so without
  // this the port line would not reach a waiting script.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c);
    ::close(c);
  }
}
