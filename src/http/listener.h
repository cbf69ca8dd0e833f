#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace http {

/// Asks the kernel to wake only one of the event loops waiting on a listening
/// socket for each new connection, instead of every loop.
///
/// Every loop holds its own descriptor of the one listening socket in its own
/// epoll set. Registered as Asio registers descriptors, a new connection wakes
/// all of those loops, and all but one of them find nothing to accept. This
/// registers `listener` in its loop's epoll set again with EPOLLEXCLUSIVE:
/// the epoll set is found through /proc/self/fdinfo (the entry for this
/// descriptor and socket), and the entry keeps the event data Asio gave it.
/// Returns false, leaving the registration as it was, where that cannot be
/// done (no /proc, an old kernel, a build on another backend); the loops then
/// all wake for each connection, which costs time but loses nothing.
bool wakeOneLoopPerConnection(boost::asio::ip::tcp::acceptor& listener);

/// Accepts one pending connection from `listener` (non-blocking) and sets
/// `fd` to its descriptor, made non-blocking and close-on-exec by the accept
/// itself. Answers `boost::asio::error::would_block` when no connection is
/// pending.
boost::system::error_code acceptDescriptor(boost::asio::ip::tcp::acceptor& listener, int& fd);

/// Makes `fd`, from acceptDescriptor(), the descriptor of `socket`, an
/// unopened socket of the loop that will serve it, telling the socket what
/// the accept made sure of: no further system call sets it up. Closes `fd`
/// on failure.
boost::system::error_code adoptConnection(int fd, const boost::asio::ip::tcp& protocol,
                                          boost::asio::ip::tcp::socket& socket);

/// acceptDescriptor(), then adoptConnection().
boost::system::error_code acceptConnection(boost::asio::ip::tcp::acceptor& listener,
                                           const boost::asio::ip::tcp& protocol,
                                           boost::asio::ip::tcp::socket& socket);

}  // namespace http
