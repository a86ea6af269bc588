// The kernel names the user of the other end of a loopback connection: this
// process's own, another user's (as root), through a dual-stack listener; and
// nobody for a pair no socket has or a peer that has closed its socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "kolvcore/sock_diag.h"
#include "support.h"

namespace {

sockaddr_storage address(int family, const char* text, int port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, text, &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, text, &v6.sin6_addr);
  }
  return a;
}

socklen_t sizeOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? socklen_t(sizeof(sockaddr_in)) : socklen_t(sizeof(sockaddr_in6));
}

// A listener on the address (port picked by the kernel); -1 when the
// computer has no such address.
int listenOn(sockaddr_storage* at) {
  const int fd = ::socket(at->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  if (at->ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  socklen_t len = sizeOf(*at);
  if (::bind(fd, reinterpret_cast<sockaddr*>(at), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(at), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// What the kernel says of the other end of the connection accepted as fd.
std::optional<uid_t> ownerOfPeer(kolvcore::SocketOwners& owners, int fd) {
  sockaddr_storage peer{}, self{};
  socklen_t a = sizeof peer, b = sizeof self;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &b);
  return owners.ownerOf(peer, self);
}

// A connection to the listener at `to` made by a child process as uid, held
// until this goes.
class ConnectAs : public enginetest::AsUser {
 public:
  ConnectAs(uid_t uid, const sockaddr_storage& to)
      : AsUser(uid, 64, [to](const std::function<void()>& ready) {
          const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeOf(to)) != 0) ::_exit(5);
          ready();
        }) {}
};

}  // namespace

TEST(SocketOwners, NamesTheUserOfThePeerOnThisComputer) {
  struct Case {
    const char* name;
    int listenFamily;
    const char* listenAt;
    int dialFamily;
    const char* dialTo;
    uid_t as;  // the peer's user
  };
  const uid_t self = ::geteuid();
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", self},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1", self},
      {"IPv4 through a dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1", self},
  };
  kolvcore::SocketOwners owners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_storage at = address(c.listenFamily, c.listenAt, 0);
    const int listener = listenOn(&at);
    if (listener < 0 && c.listenFamily == AF_INET6) {
      std::printf("skipped %s: this computer has no IPv6 loopback\n", c.name);
      continue;
    }
    ASSERT_GE(listener, 0);
    const sockaddr_storage to = address(c.dialFamily, c.dialTo, port(at));
    const int client = ::socket(c.dialFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeOf(to)), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(ownerOfPeer(owners, accepted), std::optional<uid_t>(c.as));
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
}

TEST(SocketOwners, NamesAnotherUserOfThisComputer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (65534)";
  kolvcore::SocketOwners owners;
  sockaddr_storage at = address(AF_INET, "127.0.0.1", 0);
  const int listener = listenOn(&at);
  ASSERT_GE(listener, 0);
  ConnectAs other(65534, at);
  ASSERT_TRUE(other.ok());
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(ownerOfPeer(owners, accepted), std::optional<uid_t>(65534));
  ::close(accepted);
  ::close(listener);
}

// A pair that no socket has, and a peer that has closed its own socket: no
// process holds either, so neither is anybody's (the kernel would say root).
TEST(SocketOwners, NamesNobodyForAPairNoProcessHolds) {
  kolvcore::SocketOwners owners;
  sockaddr_storage at = address(AF_INET, "127.0.0.1", 0);
  const int listener = listenOn(&at);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(owners.ownerOf(address(AF_INET, "127.0.0.1", 1), at), std::nullopt) << "a pair no socket has";

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeOf(at)), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(ownerOfPeer(owners, accepted), std::optional<uid_t>(::geteuid())) << "while the peer holds it";
  ::close(client);
  EXPECT_EQ(ownerOfPeer(owners, accepted), std::nullopt) << "once the peer has closed it";
  ::close(accepted);
  ::close(listener);
}
