#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "registry/cluster_shared.h"
#include "registry/redis_connection.h"
#include "registry/remote_store.h"

namespace registry {

/// Games on a Redis Cluster. Each event loop keeps its own map of which
/// primary serves which slot and one pipelined connection to each primary,
/// in a bounded table (ClusterNodes). The map is read with CLUSTER SLOTS
/// from the known primaries and the seeds, several at once when some are
/// slow (readSlotMap); the newest map is shared by the loops, so the
/// start-up probe's map serves every loop's first call. A MOVED redirect
/// updates the map and the call goes on to the new owner; an ASK redirect
/// sends the call once to the named node after ASKING. The map is read again
/// after a connection is lost or a slot moved. Its commands are RedisStore's.
class ClusterStore final : public RemoteStore {
 public:
  /// How many redirects one call follows before it gives up.
  static constexpr int kMaxRedirects = 5;
  /// A loop takes in at most this many nodes it did not know from redirects
  /// in any 100 ms, the least time between two of its map reads; calls
  /// redirected to more (a flood of redirects to ever-new nodes) answer
  /// kUnavailable, and the map is read again.
  static constexpr int kRedirectNodesPerRead = 8;

  ClusterStore(const RedisUrl& url, RemoteStoreOptions options);

  boost::asio::awaitable<Status> add(std::string_view token, std::string_view username,
                                     std::string_view gamename, std::string_view json) override;
  boost::asio::awaitable<Lookup> find(std::string_view token) override;
  Probe probe() override;
  boost::asio::awaitable<std::vector<NodeCheck>> check() override;
  const std::string& name() const override { return name_; }

 private:
  class Loop;

  Loop& loop(const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<CallResult> route(Loop& loop, std::string_view key, const Command& command,
                                           Clock::time_point deadline);

  RemoteStoreOptions options_;
  std::shared_ptr<ClusterShared> shared_;
  std::string name_;
  std::uint64_t owner_;
  std::string expiry_;  // SET's PX argument, the ttl in decimal milliseconds; "" for none
};

}  // namespace registry
