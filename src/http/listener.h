// The listening socket: opening it, sharing it between the event loops, and
// accepting from it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace http {

/// Port `port` of `host` as the error lines of openListener() name it:
/// ":25566", "127.0.0.1:25568", "[::1]:25566".
std::string listenerName(const std::string& host, unsigned short port);

/// Makes `acceptor`, unopened, listen on port `port` of `host`: an IP
/// address or a host name, or "" for every local address (IPv6 and IPv4 on
/// one socket where the host has IPv6). It is non-blocking, with the options
/// that each accepted socket inherits set. Sets `address` to the address it
/// listens on ("[::]:25566"). On failure returns false with `error` saying
/// which address and why ("listen tcp :25566: bind: Address already in use").
bool openListener(const std::string& host, unsigned short port,
                  boost::asio::ip::tcp::acceptor& acceptor, std::string& address,
                  std::string& error);

/// Makes `copy`, an unopened acceptor of another loop, a duplicate descriptor
/// of `listener`, so that the loop accepts for itself.
boost::system::error_code duplicateListener(boost::asio::ip::tcp::acceptor& listener,
                                            const boost::asio::ip::tcp& protocol,
                                            boost::asio::ip::tcp::acceptor& copy);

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
