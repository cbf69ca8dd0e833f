#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace testing_support {

/// Fills `storage` with the loopback address (::1 when `ipv6`, else
/// 127.0.0.1) and `port`, and returns the address's length.
inline socklen_t loopbackAddress(unsigned short port, bool ipv6, sockaddr_storage& storage) {
  storage = {};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *a;
}

}  // namespace testing_support
