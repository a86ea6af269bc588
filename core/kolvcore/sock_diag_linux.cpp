#include "kolvcore/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolvcore {

namespace {

// An address as the request carries it: IPv4 (a mapped one too) in the first
// word, IPv6 in all four; false for other families.
bool place(const sockaddr_storage& a, int* family, __be16* port, __be32 (&addr)[4]) {
  std::memset(addr, 0, sizeof addr);
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    *family = AF_INET;
    *port = v4.sin_port;
    addr[0] = v4.sin_addr.s_addr;
    return true;
  }
  if (a.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  *port = v6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    // A dual-stack listener's IPv4 peer is an IPv4 socket.
    *family = AF_INET;
    std::memcpy(&addr[0], v6.sin6_addr.s6_addr + 12, 4);
    return true;
  }
  *family = AF_INET6;
  std::memcpy(addr, v6.sin6_addr.s6_addr, 16);
  return true;
}

}  // namespace

SocketOwners::~SocketOwners() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> SocketOwners::ownerOf(const sockaddr_storage& from, const sockaddr_storage& to) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  int fromFamily = 0, toFamily = 0;
  if (!place(from, &fromFamily, &ask.req.id.idiag_sport, ask.req.id.idiag_src) ||
      !place(to, &toFamily, &ask.req.id.idiag_dport, ask.req.id.idiag_dst) || fromFamily != toFamily)
    return std::nullopt;
  if (fd_ < 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return std::nullopt;
    // The kernel answers before the send returns; this only guards the thread.
    timeval bound{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact pair, no dump
  ask.head.nlmsg_seq = ++seq_;
  ask.req.sdiag_family = static_cast<__u8>(fromFamily);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return std::nullopt;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq_) continue;  // an answer to an ask given up on
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;  // no such socket
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket no process holds (closed, waiting out its time) says uid 0:
      // nobody's.
      if (m->idiag_inode == 0) return std::nullopt;
      return static_cast<uid_t>(m->idiag_uid);
    }
  }
}

}  // namespace kolvcore
