#include "registry/cluster_store.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "registry/cluster_replies.h"
#include "registry/game_key.h"
#include "registry/hash_slot.h"
#include "registry/loop_state.h"
#include "registry/store_replies.h"

namespace registry {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kNoNode = 0xFFFF;
/// The map is read again at most this often on one loop.
constexpr std::chrono::milliseconds kRefreshInterval{100};

std::string describe(const NodeAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace

/// One loop's view of the cluster: its slot map and its connections.
class ClusterStore::Loop final : public LoopState {
 public:
  Loop(const asio::any_io_executor& executor, const std::shared_ptr<const Settings>& settings)
      : executor_(executor), settings_(settings) {
    slots_.fill(kNoNode);
  }

  void shutdown() noexcept override {
    for (auto& node : nodes_) node->close();
  }

  /// The connection that serves `slot` by the map, or null.
  RedisConnection* nodeForSlot(std::uint16_t slot) {
    const std::uint16_t node = slots_[slot];
    return node == kNoNode ? nullptr : nodes_[node].get();
  }

  /// The connection to `address`, made when this loop has none.
  RedisConnection& node(const NodeAddress& address) { return *nodes_[indexOf(address)]; }

  /// A MOVED redirect: `slot` is served by `address` from now on.
  void moveSlot(std::uint16_t slot, const NodeAddress& address) { slots_[slot] = indexOf(address); }

  /// Waits until a map has been read, starting the read if none runs; false
  /// when the deadline came first or no node gave one.
  asio::awaitable<bool> waitForMap(Clock::time_point deadline) {
    if (mapped_) co_return true;
    refresh();
    if (!refreshing_) co_return false;
    Wakeup wakeup(executor_);
    mapWaiters_.push_back(&wakeup);
    if (!co_await wakeup.wait(deadline)) std::erase(mapWaiters_, &wakeup);
    co_return mapped_;
  }

  /// Reads the map again in the background, unless a read runs or one did a
  /// moment ago.
  void refresh() {
    const Clock::time_point now = Clock::now();
    if (refreshing_ || now < nextRefresh_) return;
    refreshing_ = true;
    nextRefresh_ = now + kRefreshInterval;
    asio::co_spawn(executor_, readMap(), asio::detached);
  }

  /// Reads the map now: from the primaries this loop knows, then the seeds.
  asio::awaitable<void> readMap() {
    std::vector<NodeAddress> candidates;
    for (std::uint16_t index : slots_) {
      if (index == kNoNode) continue;
      const NodeAddress& address = nodes_[index]->address();
      if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
        candidates.push_back(address);
      }
    }
    for (const NodeAddress& seed : settings_->seeds) {
      if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
        candidates.push_back(seed);
      }
    }
    static constexpr std::string_view kClusterSlotsCommand[] = {"CLUSTER", "SLOTS"};
    for (const NodeAddress& address : candidates) {
      RedisConnection& connection = node(address);
      const CallResult result =
          co_await connection.call(kClusterSlotsCommand, Clock::now() + settings_->timeout);
      if (!result.answered) {
        lastError_ = describe(address) + ": " + connection.lastError();
        continue;
      }
      if (result.reply.isError()) {
        lastError_ = describe(address) + ": " + std::string(result.reply.text());
        continue;
      }
      const auto ranges = parseClusterSlots(result.reply, address.host);
      if (!ranges || ranges->empty()) {
        lastError_ = describe(address) + ": no slot map in the reply to CLUSTER SLOTS";
        continue;
      }
      install(*ranges);
      break;
    }
    refreshing_ = false;
    for (Wakeup* waiter : mapWaiters_) waiter->wake();
    mapWaiters_.clear();
  }

  /// How many slots the map has a primary for.
  std::size_t mappedSlots() const {
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](std::uint16_t n) { return n != kNoNode; }));
  }
  const std::string& lastError() const { return lastError_; }

 private:
  std::uint16_t indexOf(const NodeAddress& address) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i]->address() == address) return static_cast<std::uint16_t>(i);
    }
    auto settings = std::make_shared<NodeSettings>();
    settings->address = address;
    settings->user = settings_->user;
    settings->password = settings_->password;
    settings->timeout = settings_->timeout;
    nodes_.push_back(std::make_unique<RedisConnection>(executor_, std::move(settings)));
    return static_cast<std::uint16_t>(nodes_.size() - 1);
  }

  void install(const std::vector<SlotRange>& ranges) {
    slots_.fill(kNoNode);
    for (const SlotRange& range : ranges) {
      const std::uint16_t index = indexOf(range.primary);
      std::fill(slots_.begin() + range.first, slots_.begin() + range.last + 1, index);
    }
    mapped_ = true;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<const Settings> settings_;
  std::vector<std::unique_ptr<RedisConnection>> nodes_;  // never shrinks: the map holds indexes
  std::array<std::uint16_t, kClusterSlots> slots_;
  bool mapped_ = false;  // a map has been read
  bool refreshing_ = false;
  Clock::time_point nextRefresh_{};
  std::vector<Wakeup*> mapWaiters_;  // calls waiting for the first map
  std::string lastError_;
};

namespace {

std::shared_ptr<const ClusterStore::Settings> settingsFor(const RedisUrl& url,
                                                          std::chrono::milliseconds timeout) {
  auto settings = std::make_shared<ClusterStore::Settings>();
  settings->seeds = url.nodes;
  settings->user = url.user;
  settings->password = url.password;
  settings->timeout = timeout;
  return settings;
}

}  // namespace

ClusterStore::ClusterStore(const RedisUrl& url, RemoteStoreOptions options)
    : settings_(settingsFor(url, options.timeout)),
      options_(std::move(options)),
      name_(displayUrl(url)),
      owner_(newLoopStateOwner()),
      expiry_(options_.ttl.count() > 0 ? std::to_string(options_.ttl.count()) : std::string()) {}

ClusterStore::Loop& ClusterStore::loop(const asio::any_io_executor& executor) {
  return loopStateOf<Loop>(executor, owner_, settings_);
}

asio::awaitable<CallResult> ClusterStore::route(Loop& loop, std::string_view key,
                                                std::span<const std::string_view> command,
                                                Clock::time_point deadline) {
  if (!co_await loop.waitForMap(deadline)) {
    co_return CallResult{false, Reply(),
                         Clock::now() >= deadline ? Failure::kTimeout : Failure::kConnection};
  }
  RedisConnection* node = loop.nodeForSlot(hashSlot(key));
  if (node == nullptr) {
    loop.refresh();
    co_return CallResult{};
  }
  bool asking = false;
  CallResult result;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    result = co_await node->call(command, deadline, asking);
    if (!result.answered) {
      loop.refresh();
      co_return result;
    }
    if (!result.reply.isError()) co_return result;
    const std::string_view error = result.reply.text();
    const std::optional<Redirect> redirect = parseRedirect(error, node->address().host);
    if (!redirect) {
      if (error.starts_with("CLUSTERDOWN")) loop.refresh();
      co_return result;
    }
    if (redirect->moved) {
      loop.moveSlot(redirect->slot, redirect->target);
      loop.refresh();
    }
    node = &loop.node(redirect->target);
    asking = !redirect->moved;
  }
  co_return result;  // the last redirect: too many to follow
}

asio::awaitable<Status> ClusterStore::add(std::string_view token, std::string_view,
                                          std::string_view, std::string_view json) {
  const Clock::time_point start = Clock::now();
  Loop& here = loop(co_await asio::this_coro::executor);
  const GameKey key(token);
  const std::string_view set[] = {"SET", key.view(), json, "NX", "PX", expiry_};
  const std::span<const std::string_view> command(set, expiry_.empty() ? 4 : 6);
  const CallResult result = co_await route(here, key.view(), command, start + options_.timeout);
  const Status status = addStatus(result);
  tellObserver(options_, Operation::kAdd, status, result, start);
  co_return status;
}

asio::awaitable<Lookup> ClusterStore::find(std::string_view token) {
  const Clock::time_point start = Clock::now();
  Loop& here = loop(co_await asio::this_coro::executor);
  const GameKey key(token);
  const std::string_view command[] = {"GET", key.view()};
  CallResult result = co_await route(here, key.view(), command, start + options_.timeout);
  Lookup lookup = findLookup(std::move(result));
  tellObserver(options_, Operation::kFind, lookup.status, result, start);
  co_return lookup;
}

std::string ClusterStore::probe() {
  asio::io_context context(1);
  std::string cause;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        Loop& here = loop(co_await asio::this_coro::executor);
        co_await here.readMap();
        const std::size_t mapped = here.mappedSlots();
        if (mapped == 0) {
          cause = here.lastError().empty() ? "no node answered" : here.lastError();
        } else if (mapped < kClusterSlots) {
          cause = "the cluster serves " + std::to_string(mapped) + " of " +
                  std::to_string(kClusterSlots) + " slots";
        }
        here.shutdown();  // lets the loop finish
      },
      asio::detached);
  context.run();
  return cause;
}

}  // namespace registry
