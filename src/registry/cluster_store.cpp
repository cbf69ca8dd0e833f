// The Redis Cluster store: each loop's slot map and nodes, the redirects a
// call follows, the probe and the health checks.
#include "registry/cluster_store.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "registry/cluster_map_read.h"
#include "registry/cluster_nodes.h"
#include "registry/cluster_replies.h"
#include "registry/hash_slot.h"
#include "registry/loop_state.h"
#include "registry/wakeup.h"

namespace registry {

namespace asio = boost::asio;

namespace {

/// The map is read again at most this often on one loop.
constexpr std::chrono::milliseconds kRefreshInterval{100};
/// A loop's first call takes the map another loop (or the probe) read, when
/// it is this recent, instead of reading one itself.
constexpr std::chrono::seconds kSharedMapFreshFor{10};

std::string millis(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
         " ms";
}

}  // namespace

/// One loop's view of the cluster: its slot map and its connections.
class ClusterStore::Loop final : public LoopState {
 public:
  Loop(const asio::any_io_executor& executor, const std::shared_ptr<ClusterShared>& shared)
      : executor_(executor), shared_(shared), nodes_(executor, shared) {}

  void shutdown() noexcept override { nodes_.closeAll(); }

  ClusterNodes& nodes() { return nodes_; }

  /// The node a redirect sends a call to: a known one, or a new one while
  /// this loop's allowance of new nodes between map reads lasts and the
  /// table has room. Nothing otherwise: the map will tell.
  std::optional<ClusterNodes::Index> redirectTarget(const NodeAddress& address) {
    if (const std::optional<ClusterNodes::Index> known = nodes_.find(address)) return known;
    const Clock::time_point now = Clock::now();
    if (now >= allowanceRenewedAt_ + kRefreshInterval) {
      allowance_ = kRedirectNodesPerRead;
      allowanceRenewedAt_ = now;
    }
    if (allowance_ == 0) return std::nullopt;
    const std::optional<ClusterNodes::Index> added = nodes_.add(address);
    if (added) --allowance_;
    return added;
  }

  /// Waits until a map has been read, starting the read if none runs; false
  /// when the deadline came first or no node gave one. The first time, a
  /// recent map another loop read will do.
  asio::awaitable<bool> waitForMap(Clock::time_point deadline) {
    if (mapped_) co_return true;
    if (!triedShared_) {
      triedShared_ = true;
      if (const std::shared_ptr<const SlotMap> map = shared_->latest(kSharedMapFreshFor)) {
        install(*map);
        co_return true;
      }
    }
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

  /// Reads the map now, from the primaries this loop knows, then the seeds,
  /// and shares it with the other loops.
  asio::awaitable<MapRead> readMap() {
    const std::chrono::milliseconds timeout = shared_->settings().timeout;
    MapRead read = co_await readSlotMap(executor_, nodes_.mapSources(), Clock::now() + timeout,
                                        mapAskStagger(timeout),
                                        [this](const NodeAddress& node, std::string_view why) {
                                          nodes_.noteMapAnswer(node, why.empty());
                                          shared_->noteMapAnswer(node, why);
                                        });
    if (read.ranges) {
      auto map =
          std::make_shared<SlotMap>(SlotMap{std::move(*read.ranges), read.from, Clock::now()});
      read.ranges.reset();
      install(*map);
      shared_->publish(std::move(map));
    } else {
      lastError_ = read.lastError.empty() ? "no node to ask" : read.lastError;
    }
    refreshing_ = false;
    for (Wakeup* waiter : mapWaiters_) waiter->wake();
    mapWaiters_.clear();
    co_return read;
  }

  const std::string& lastError() const { return lastError_; }

 private:
  void install(const SlotMap& map) {
    const std::size_t unplaced = nodes_.install(map.ranges);
    mapped_ = true;
    if (unplaced > 0) {
      shared_->logFirstNoRoom("the slot map names more primaries than the " +
                              std::to_string(ClusterNodes::kMaxNodes) +
                              " nodes a loop keeps: calls for the " + std::to_string(unplaced) +
                              " slots of the rest answer unavailable");
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<ClusterShared> shared_;
  ClusterNodes nodes_;
  bool mapped_ = false;       // a map has been installed
  bool triedShared_ = false;  // the first wait looked at the shared map
  bool refreshing_ = false;
  Clock::time_point nextRefresh_{};
  std::vector<Wakeup*> mapWaiters_;  // calls waiting for the first map
  std::string lastError_;
  int allowance_ = 0;  // new nodes redirects may still bring in
  Clock::time_point allowanceRenewedAt_{};
};

namespace {

ClusterSettings settingsFor(const RedisUrl& url, const RemoteStoreOptions& options) {
  ClusterSettings settings;
  settings.seeds = url.nodes;
  settings.user = url.user;
  settings.password = url.password;
  settings.timeout = options.timeout;
  settings.tls = options.tls;
  return settings;
}

}  // namespace

ClusterStore::ClusterStore(const RedisUrl& url, RemoteStoreOptions options)
    : RedisStoreBase(url, std::move(options)),
      shared_(std::make_shared<ClusterShared>(settingsFor(url, this->options()),
                                              this->options().log)) {}

ClusterStore::Loop& ClusterStore::loop(const asio::any_io_executor& executor) {
  return loopStateOf<Loop>(executor, storeId(), shared_);
}

asio::awaitable<CallResult> ClusterStore::route(const asio::any_io_executor& executor,
                                                std::string_view key, const Command& command,
                                                Clock::time_point deadline) {
  return routeOn(loop(executor), key, command, deadline);
}

asio::awaitable<CallResult> ClusterStore::routeOn(Loop& loop, std::string_view key,
                                                  const Command& command,
                                                  Clock::time_point deadline) {
  if (!co_await loop.waitForMap(deadline)) {
    co_return CallResult{false, Reply(),
                         Clock::now() >= deadline ? CallError::kTimeout : CallError::kConnection};
  }
  // Held for the call: the table may let the node go meanwhile.
  std::shared_ptr<RedisConnection> node = loop.nodes().forSlot(hashSlot(key));
  if (!node) {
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
    const std::optional<ClusterNodes::Index> target =
        redirect->target ? loop.redirectTarget(*redirect->target) : std::nullopt;
    if (redirect->moved || !target) loop.refresh();
    // No address to go to, or no room for one more node: the redirect is the answer.
    if (!target) co_return result;
    if (redirect->moved) loop.nodes().moveSlot(redirect->slot, *target);
    node = loop.nodes().connection(*target);
    asking = !redirect->moved;
  }
  co_return result;  // the last redirect: too many to follow
}

asio::awaitable<void> ClusterStore::probeOn(asio::io_context& context, Probe& probe) {
  std::string& cause = probe.cause;
  const Clock::time_point start = Clock::now();
  Loop& here = loop(co_await asio::this_coro::executor);
  const MapRead read = co_await here.readMap();
  const std::size_t mapped = here.nodes().mappedSlots();
  if (mapped == 0 && !read.misconfigured.empty()) {
    cause = read.misconfigured;
    probe.misconfigured = true;
  } else if (mapped == 0) {
    cause = here.lastError();
  } else if (mapped < kClusterSlots) {
    cause = "the cluster serves " + std::to_string(mapped) + " of " +
            std::to_string(kClusterSlots) + " slots";
  }
  // The seeds still asked end unanswered with this loop: said here.
  for (const NodeAddress& node : read.unanswered) {
    std::string why = "no reply within " + millis(Clock::now() - start);
    if (mapped > 0) why += ", while " + nodeText(read.from) + " gave one";
    shared_->noteMapAnswer(node, why);
  }
  // The calls still waiting are destroyed with the context, unresumed.
  context.stop();
}

asio::awaitable<std::vector<NodeCheck>> ClusterStore::check() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Loop& here = loop(executor);
  std::vector<NodeCheck> checks;
  const MapRead read = co_await here.readMap();
  if (!read.ranges && here.nodes().mappedSlots() == 0) {
    // No map: the seeds are what does not answer.
    for (const NodeAddress& seed : shared_->settings().seeds) {
      checks.push_back({nodeText(seed), "no slot map (" + here.lastError() + ")"});
    }
    co_return checks;
  }
  // Every primary at once. The pings may outlive this call (a loop that ends
  // with them waiting), so what they fill in is shared with them.
  struct Round {
    explicit Round(const asio::any_io_executor& executor) : done(executor) {}
    std::vector<NodeCheck> checks;
    std::size_t left = 0;
    Wakeup done;
  };
  const std::vector<std::shared_ptr<RedisConnection>> primaries = here.nodes().primaries();
  auto round = std::make_shared<Round>(executor);
  round->checks.resize(primaries.size());
  round->left = primaries.size();
  const Clock::time_point deadline = Clock::now() + options().timeout;
  for (std::size_t i = 0; i < primaries.size(); ++i) {
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Round> shared, std::size_t index, std::shared_ptr<RedisConnection> node,
           Clock::time_point until) -> asio::awaitable<void> {
          shared->checks[index] = co_await ping(*node, until);
          if (--shared->left == 0) shared->done.wake();
        }(round, i, primaries[i], deadline),
        asio::detached);
  }
  if (!primaries.empty()) co_await round->done.wait(deadline + std::chrono::milliseconds(100));
  for (NodeCheck& check : round->checks) {
    if (check.node.empty()) check = {"a primary", "no answer within the timeout"};
  }
  checks = std::move(round->checks);
  co_return checks;
}

}  // namespace registry
