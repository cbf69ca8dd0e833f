#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "support/event_loops.h"

namespace testing_support {

/// The longest each loop went without running a 10 ms timer's handler, late
/// by more than its period, while the object lived.
class StallWatch {
 public:
  explicit StallWatch(EventLoops& loops) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      done_.push_back(boost::asio::co_spawn(loops[i], tick(), boost::asio::use_future));
    }
  }
  std::chrono::milliseconds finish() {
    stopping_ = true;
    for (auto& f : done_) f.get();
    return std::chrono::milliseconds(worst_.load());
  }

 private:
  boost::asio::awaitable<void> tick() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stopping_) {
      const std::chrono::steady_clock::time_point due =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      timer.expires_at(due);
      co_await timer.async_wait(boost::asio::use_awaitable);
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - due);
      long long seen = worst_.load();
      while (late.count() > seen && !worst_.compare_exchange_weak(seen, late.count())) {
      }
    }
  }
  std::atomic<bool> stopping_{false};
  std::atomic<long long> worst_{0};
  std::vector<std::future<void>> done_;
};

}  // namespace testing_support
