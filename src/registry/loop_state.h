// What a store keeps on each event loop, found by the store's number.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>

namespace registry {

/// What a store keeps on one event loop: its connections and their state.
/// Made on the loop's first call and destroyed with the loop's io_context, so
/// that its sockets and timers never outlive the loop they belong to. Each
/// loop is run by one thread, and only that thread touches its states. A
/// state may hold timers, TCP sockets and resolvers: their services are made
/// before the states and so outlive them.
class LoopState {
 public:
  virtual ~LoopState() = default;
  /// The loop is being destroyed: close sockets and cancel timers. Waiting
  /// coroutines are destroyed after this without being resumed.
  virtual void shutdown() noexcept = 0;
};

/// A number that names one store among the states of every loop; never
/// handed out twice in a process, so a loop never mistakes a new store for
/// a destroyed one.
std::uint64_t newStoreId();

/// The state of store `storeId` on the loop that runs `executor`, or null.
LoopState* findLoopState(const boost::asio::any_io_executor& executor, std::uint64_t storeId);
/// Gives `state` to the loop that runs `executor` as the state of `storeId`.
LoopState& addLoopState(const boost::asio::any_io_executor& executor, std::uint64_t storeId,
                        std::unique_ptr<LoopState> state);

/// The state of store `storeId` on the calling loop, made as `T(executor,
/// args...)` on the first call there. `T` derives from LoopState.
template <class T, class... Args>
T& loopStateOf(const boost::asio::any_io_executor& executor, std::uint64_t storeId,
               const Args&... args) {
  LoopState* state = findLoopState(executor, storeId);
  if (state == nullptr)
    state = &addLoopState(executor, storeId, std::make_unique<T>(executor, args...));
  return static_cast<T&>(*state);
}

}  // namespace registry
