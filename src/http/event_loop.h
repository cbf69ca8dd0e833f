// One of the server's event loops: its io_context, its timers, its own
// descriptor of the listening socket, and the connections it serves.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "http/budget.h"
#include "http/connection_hub.h"
#include "http/observer.h"

namespace http {

/// One event loop and the connections it serves.
struct Loop {
  Loop(std::size_t loopIndex, ByteBudget* budget, const OverloadReply& overload, Observer* observer,
       const RefusalHeaders* refusalHeaders)
      : connections(overload, budget, observer, refusalHeaders),
        index(loopIndex),
        pickerState(static_cast<std::uint32_t>(loopIndex * 2654435761u)) {
    connections.setTurnTimer(&turnTimer);
  }
  ConnectionHub connections;  // declared first: outlives the frames the context destroys
  // Connections that other loops accepted and handed to this one, on their
  // way into `connections`; before the context too, whose queued hand-overs
  // count down when it destroys them.
  std::atomic<std::size_t> arriving{0};
  // One thread runs the loop, and only that thread touches the loop's sockets
  // and timers (a store's per-loop connections included): the reactor needs
  // no locking around each operation.
  boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // Made with the loop, so that the loop's descriptors (its epoll set, wake-up
  // and timer) exist from the start: made later, at the first connection or
  // timer, they could fail for want of descriptors with nobody to report it.
  boost::asio::steady_timer sweepTimer{context};
  // Checks, while the server drains, whether the loop's connections are gone.
  boost::asio::steady_timer drainTimer{context};
  // Never expires: the loop's connections that have just replied wait on it
  // until the rest of the loop's wake-up is served.
  boost::asio::steady_timer turnTimer{context, boost::asio::steady_timer::time_point::max()};
  // This loop's own descriptor of the listening socket (a duplicate), so that
  // every loop accepts for itself; empty for the loop that holds the original.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::size_t index;  // in the server's loops
  // The state of the random numbers that pick which other loops this one
  // compares itself with; its own.
  std::uint32_t pickerState;

  /// About how many connections the loop serves, those on their way in
  /// included. From any thread.
  std::size_t load() const { return connections.size() + arriving.load(std::memory_order_relaxed); }
};

}  // namespace http
