#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

namespace testing_support {

/// True when this host can open an IPv6 socket on ::1. Hosts without IPv6
/// (no kernel support, or no loopback address) serve IPv4 only.
inline bool hostHasIpv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage addr;
  const socklen_t size = loopbackAddress(0, true, addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testing_support
