// Server names through the system resolver, for the addresses that the
// whole-computer mode pins before its capture comes up.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kolvcore/adapt.h"

namespace kolvcore {

std::vector<std::string> resolveName(const std::string& name, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only the kinds this computer has an address of, as a dial would use.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (why) *why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return {};
  }
  std::vector<std::string> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty() && why) *why = "no address";
  return out;
}

}  // namespace kolvcore
