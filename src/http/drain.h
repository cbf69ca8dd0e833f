// The server's graceful end: the drain of every loop's connections, with its
// deadline, and the signals that start it.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "http/event_loop.h"

namespace http {

/// Drains a server's loops (see Server::drain()). begin() and
/// watchSignals() run on the first loop; the rest on each loop's own thread.
class Drain {
 public:
  /// `onDrain` runs when the drain begins (may be empty); `stopServing` ends
  /// serving once every loop is empty. `loops` must outlive the drain, and
  /// the drain must be destroyed before their contexts.
  Drain(std::vector<std::unique_ptr<Loop>>& loops, std::function<void()> onDrain,
        std::function<void()> stopServing);

  /// Whether a drain has begun. From any thread.
  bool begun() const { return begun_; }
  /// Starts the drain, unless one has begun: `listener` stops listening for
  /// every loop at once, and the connections left after `seconds` are closed.
  void begin(unsigned seconds, boost::asio::ip::tcp::acceptor& listener);
  /// SIGTERM and SIGINT start a drain of `seconds` on `listener`; a second
  /// one ends the process at once.
  void watchSignals(unsigned seconds, boost::asio::ip::tcp::acceptor& listener);

 private:
  void drainLoop(Loop& loop);
  void waitForEmpty(Loop& loop);
  void armDeadline();
  void awaitSignal(unsigned seconds, boost::asio::ip::tcp::acceptor& listener);

  std::vector<std::unique_ptr<Loop>>& loops_;
  std::function<void()> onDrain_;
  std::function<void()> stopServing_;
  std::atomic<bool> begun_{false};
  unsigned seconds_ = 0;                               // set before the loops are told to drain
  std::atomic<std::size_t> loopsToDrain_{0};           // loops not yet told to drain
  std::atomic<std::size_t> loopsDraining_{0};          // loops with connections left
  std::atomic<std::size_t> drainedCount_{0};           // connections open when the drain began
  std::optional<boost::asio::steady_timer> deadline_;  // on loop 0
  std::optional<boost::asio::signal_set> signals_;     // on loop 0
};

}  // namespace http
