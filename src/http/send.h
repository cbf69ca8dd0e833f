// Sending what the socket takes at once, without waiting on the loop.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <span>

namespace http {

/// Writes as much of `parts` as `socket` takes at once, without waiting and
/// without going through the event loop, and drops what it wrote from the
/// front of `parts`: afterwards `parts` is what is left to send (empty when
/// the socket took everything, as it nearly always does for a short reply).
/// A socket that takes nothing just now leaves `parts` whole and is no error;
/// a broken connection is.
///
/// A reply written this way completes without a trip through the loop's
/// queue, so the loop does not wake again just to resume the connection.
boost::system::error_code sendWithoutWaiting(boost::asio::ip::tcp::socket& socket,
                                             std::span<boost::asio::const_buffer>& parts);

}  // namespace http
