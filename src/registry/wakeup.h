// A coroutine's wait for another part of its loop to wake it: up to a
// deadline with its own timer (Wakeup), or parked without one (Parked) when
// someone else keeps the time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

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

/// One coroutine parked until another part of its event loop resumes it: no
/// timer and no queue of the reactor, only the coroutine's handler kept here
/// and posted to the loop by resume(). Whoever parks it keeps the time. A
/// handler still parked when this is destroyed is dropped, which destroys the
/// coroutine through its loop without resuming it.
class Parked {
 public:
  Parked() = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked() { drop(); }

  /// Suspends the calling coroutine until resume().
  auto wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { park(std::move(handler)); }, boost::asio::use_awaitable);
  }

  bool parked() const { return resume_ != nullptr; }

  /// Posts the parked coroutine's resumption to `executor`; nothing when none
  /// is parked.
  void resume(const boost::asio::any_io_executor& executor) {
    if (resume_ == nullptr) return;
    auto resume = std::exchange(resume_, nullptr);
    drop_ = nullptr;
    resume(storage_, executor);
  }

 private:
  static constexpr std::size_t kStorage = 4 * sizeof(void*);

  template <class Handler>
  void park(Handler&& handler) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= kStorage && alignof(H) <= alignof(std::max_align_t));
    drop();
    new (storage_) H(std::forward<Handler>(handler));
    resume_ = [](void* at, const boost::asio::any_io_executor& executor) {
      H& parked = *std::launder(static_cast<H*>(at));
      H resumed(std::move(parked));
      parked.~H();
      boost::asio::post(executor, std::move(resumed));
    };
    drop_ = [](void* at) { std::launder(static_cast<H*>(at))->~H(); };
  }

  void drop() noexcept {
    if (drop_ == nullptr) return;
    auto drop = std::exchange(drop_, nullptr);
    resume_ = nullptr;
    drop(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kStorage];
  void (*resume_)(void*, const boost::asio::any_io_executor&) = nullptr;
  void (*drop_)(void*) = nullptr;
};

}  // namespace registry
