// The store of games on a Redis Cluster: where each call goes (the slot
// map, MOVED and ASK), its probe and its health checks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "registry/cluster_shared.h"
#include "registry/redis_connection.h"
#include "registry/redis_store_base.h"

namespace registry {

/// Games on a Redis Cluster. Each event loop keeps its own map of which
/// primary serves which slot and one pipelined connection to each primary,
/// in a bounded table (ClusterNodes). The map is read with CLUSTER SLOTS
/// from the known primaries and the seeds, several at once when some are
/// slow (readSlotMap); the newest map is shared by the loops, so the
/// start-up probe's map serves every loop's first call. A MOVED redirect
/// updates the map and the call goes on to the new owner; an ASK redirect
/// sends the call once to the named node after ASKING. The map is read again
/// after a connection is lost or a slot moved. Its commands are RedisStoreBase's.
class ClusterStore final : public RedisStoreBase {
 public:
  /// How many redirects one call follows before it gives up.
  static constexpr int kMaxRedirects = 5;
  /// A loop takes in at most this many nodes it did not know from redirects
  /// in any 100 ms, the least time between two of its map reads; calls
  /// redirected to more (a flood of redirects to ever-new nodes) answer
  /// kUnavailable, and the map is read again.
  static constexpr int kRedirectNodesPerRead = 8;

  ClusterStore(const RedisUrl& url, RemoteStoreOptions options);

  boost::asio::awaitable<std::vector<NodeCheck>> check() override;

 private:
  class Loop;

  boost::asio::awaitable<CallResult> route(const boost::asio::any_io_executor& executor,
                                           std::string_view key, const Command& command,
                                           Clock::time_point deadline) override;
  boost::asio::awaitable<void> probeOn(boost::asio::io_context& context, Probe& probe) override;

  Loop& loop(const boost::asio::any_io_executor& executor);
  /// route() on `loop`: follows the redirects.
  boost::asio::awaitable<CallResult> routeOn(Loop& loop, std::string_view key,
                                             const Command& command, Clock::time_point deadline);

  std::shared_ptr<ClusterShared> shared_;
};

}  // namespace registry
