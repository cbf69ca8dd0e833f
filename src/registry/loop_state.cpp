// The loops' store states, kept as a service of each loop's context.
#include "registry/loop_state.h"

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>
#include <vector>

namespace registry {

namespace asio = boost::asio;

namespace {

/// The states of every store used on one loop, owned by the loop's context.
class LoopStates final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopStates(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  LoopState* find(std::uint64_t storeId) const {
    for (const auto& [stateOf, state] : states_) {
      if (stateOf == storeId) return state.get();
    }
    return nullptr;
  }

  LoopState& add(std::uint64_t storeId, std::unique_ptr<LoopState> state) {
    states_.emplace_back(storeId, std::move(state));
    return *states_.back().second;
  }

 private:
  void shutdown() noexcept override {
    for (auto& entry : states_) entry.second->shutdown();
  }

  // A loop serves one or two stores: a list is the fastest lookup.
  std::vector<std::pair<std::uint64_t, std::unique_ptr<LoopState>>> states_;
};

}  // namespace

std::uint64_t newStoreId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

LoopStates& statesOf(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<LoopStates>(context)) {
    // A context destroys its services newest first. Made before the states,
    // the services of their timers, sockets and resolvers outlive them.
    const asio::steady_timer timer(executor);
    const asio::ip::tcp::socket socket(executor);
    const asio::ip::tcp::resolver resolver(executor);
  }
  return asio::use_service<LoopStates>(context);
}

}  // namespace

LoopState* findLoopState(const asio::any_io_executor& executor, std::uint64_t storeId) {
  return statesOf(executor).find(storeId);
}

LoopState& addLoopState(const asio::any_io_executor& executor, std::uint64_t storeId,
                        std::unique_ptr<LoopState> state) {
  return statesOf(executor).add(storeId, std::move(state));
}

}  // namespace registry
