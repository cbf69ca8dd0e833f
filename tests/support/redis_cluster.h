#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/redis_server.h"

namespace testing_support {

/// One line of CLUSTER NODES, as far as the tests need it.
struct ClusterNodeInfo {
  std::string id;
  unsigned short port = 0;
  bool primary = false;
  bool failed = false;
  std::vector<std::pair<int, int>> slots;  // first and last slot of each range it serves
  int slotCount() const;
};

/// A Redis Cluster of the test's own: `primaries` primaries with `replicas`
/// replicas each, every node a redis-server on 127.0.0.1, joined with
/// `redis-cli --cluster create`. `settings` go to every node's command line
/// after the defaults ("--cluster-preferred-endpoint-type", "unknown-endpoint").
/// With `tls`, every node speaks TLS only, on its clients' port, its bus and
/// its replication alike.
class RedisCluster {
 public:
  explicit RedisCluster(unsigned primaries = 3, unsigned replicas = 0,
                        std::vector<std::string> settings = {},
                        std::optional<RedisTls> tls = std::nullopt);

  /// True when the cluster was made and every node reports it ok.
  bool ready() const { return ready_; }
  std::size_t size() const { return nodes_.size(); }
  RedisServer& node(std::size_t i) { return *nodes_[i]; }
  /// "redis-cluster://127.0.0.1:P1,127.0.0.1:P2,..." with every node as a
  /// seed; "rediss-cluster://..." over TLS.
  std::string url() const;

  /// The cluster as node `asking` sees it, one entry per node, in the order
  /// of this object's nodes.
  std::vector<ClusterNodeInfo> view(std::size_t asking = 0) const;
  /// The node that serves `slot` as node `asking` sees it; size() when none does.
  std::size_t ownerOf(std::uint16_t slot, std::size_t asking = 0) const;
  /// Waits until every running node reports cluster_state:ok and they agree
  /// on who serves every slot.
  bool waitUntilOk(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  bool tls_ = false;
  bool ready_ = false;
};

}  // namespace testing_support
