// Who holds the other end of a TCP connection on this computer: the kernel's
// socket diagnostics know the user of every socket, so the mixed front can
// tell the person's own programs from other local accounts.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kolvcore {

// One asker, for one thread; its netlink socket is opened at the first ask
// and again after a failure.
class SocketOwners {
 public:
  SocketOwners() = default;
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The user of the socket, held by a process, whose own address is from
  // and whose peer is to: for a connection this side accepted, from is the
  // peer's address and to the accepted socket's own. nullopt when no open
  // socket of a process has that pair (the peer is elsewhere, or has closed
  // it), or the kernel cannot be asked.
  std::optional<uid_t> ownerOf(const sockaddr_storage& from, const sockaddr_storage& to);

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace kolvcore
