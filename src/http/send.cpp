// Sending what the socket takes at once, without waiting on the loop.
#include "http/send.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace http {

boost::system::error_code sendWithoutWaiting(boost::asio::ip::tcp::socket& socket,
                                             std::span<boost::asio::const_buffer>& parts) {
  constexpr std::size_t kMaxParts = 16;
  std::array<iovec, kMaxParts> vectors{};
  std::size_t count = 0;
  for (const boost::asio::const_buffer& part : parts) {
    if (count == kMaxParts) break;
    vectors[count].iov_base = const_cast<void*>(part.data());
    vectors[count].iov_len = part.size();
    ++count;
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {errno, boost::system::system_category()};
  }
  auto left = static_cast<std::size_t>(sent);
  while (!parts.empty() && left >= parts.front().size()) {
    left -= parts.front().size();
    parts = parts.subspan(1);
  }
  if (!parts.empty()) parts.front() += left;
  return {};
}

}  // namespace http
