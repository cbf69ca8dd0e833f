#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace testing_support {

/// Event loops as the service runs them: each an io_context run by a thread
/// of its own, until the object goes.
class EventLoops {
 public:
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& operator[](std::size_t i) { return loops_[i]->context; }

  /// Runs the coroutine that `make` returns on loop `i` and waits for its result.
  template <class T>
  T run(std::size_t i, const std::function<boost::asio::awaitable<T>()>& make) {
    return boost::asio::co_spawn((*this)[i], make(), boost::asio::use_future).get();
  }

 private:
  struct Loop {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace testing_support
