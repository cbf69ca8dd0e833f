// A coroutine's wait, up to a deadline, for another part of its loop to
// wake it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace registry {

/// One coroutine's wait, up to a deadline, for another part of its event loop
/// to wake it. reset() makes it ready for another wait.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  /// True when woken, false when the deadline came first.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline) {
    if (!woken_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return woken_;
  }

  /// Ends the wait. Called from the same loop; the waiter resumes later.
  void wake() {
    woken_ = true;
    timer_.cancel();
  }

  void reset() { woken_ = false; }

 private:
  boost::asio::steady_timer timer_;
  bool woken_ = false;
};

}  // namespace registry
