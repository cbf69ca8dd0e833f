// What the loops of one cluster store share: the settings, the newest slot
// map, and what each seed did when last asked.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/cluster_replies.h"
#include "registry/redis_connection.h"
#include "registry/remote_store.h"

namespace registry {

/// How to reach a cluster's nodes.
struct ClusterSettings {
  std::vector<NodeAddress> seeds;
  std::string user;
  std::optional<std::string> password;
  /// The longest a call waits; the store's own, no default.
  std::chrono::milliseconds timeout;
  /// The TLS client context for every node, those the cluster points to
  /// included; null for plain TCP.
  std::shared_ptr<boost::asio::ssl::context> tls = {};
};

/// A slot map as one node gave it.
struct SlotMap {
  std::vector<SlotRange> ranges;
  NodeAddress from;
  Clock::time_point readAt;
};

/// What the loops of one cluster store share: how to reach the nodes, the
/// newest slot map any of them read (so that a loop's first call need not
/// ask the network again), and what each seed did when last asked for the
/// map, so that a seed falling silent is logged once, not once per loop or
/// per read. Used from every loop: thread-safe.
class ClusterShared {
 public:
  ClusterShared(ClusterSettings settings, StoreLog log);

  const ClusterSettings& settings() const { return settings_; }

  /// Makes `map` the newest one.
  void publish(std::shared_ptr<const SlotMap> map);
  /// The newest map, when it was read less than `maxAge` ago.
  std::shared_ptr<const SlotMap> latest(std::chrono::milliseconds maxAge) const;

  /// A node asked for the map gave one (`why` empty) or did not, and why.
  /// For a seed, logs the change when it falls silent or answers again.
  void noteMapAnswer(const NodeAddress& node, std::string_view why);
  bool isSeed(const NodeAddress& node) const;

  /// Logs that a map had more primaries than a loop keeps nodes: the first
  /// time only.
  void logFirstNoRoom(std::string_view line);
  void log(std::string_view line) const;
  /// The store's log, for the connections to its nodes.
  const StoreLog& logger() const { return log_; }

 private:
  const ClusterSettings settings_;
  const StoreLog log_;
  mutable std::mutex mutex_;
  std::shared_ptr<const SlotMap> latest_;  // guarded by mutex_
  std::vector<char> seedSilent_;           // per seed, guarded by mutex_
  std::atomic<bool> saidNoRoom_{false};
};

}  // namespace registry
