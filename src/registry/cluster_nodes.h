// One loop's table of a Redis Cluster's nodes: which serves each slot, and
// the connections to them, bounded.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "registry/cluster_replies.h"
#include "registry/cluster_shared.h"
#include "registry/hash_slot.h"
#include "registry/redis_connection.h"

namespace registry {

struct NodeAddressHash {
  std::size_t operator()(const NodeAddress& address) const noexcept;
};

/// One loop's nodes of a cluster: which node serves each slot, and a
/// connection to each node, made on its first call. Bounded: it names at
/// most kMaxNodes nodes, the seeds among them, and holds at most
/// kMaxConnections connection objects, those of nodes it has let go
/// included. A node no slot points to any more is let go when the next map
/// is installed; its connection is kept, open, while calls are on it, then
/// closed, and destroyed once what the connection started has surely ended.
/// Used from its loop's thread only.
class ClusterNodes {
 public:
  using Index = std::uint16_t;
  /// A Redis Cluster has a thousand nodes at most, by its own advice.
  static constexpr std::size_t kMaxNodes = 1024;
  static constexpr std::size_t kMaxConnections = 2 * kMaxNodes;
  /// A map read asks at most this many primaries (and then the seeds).
  static constexpr std::size_t kMaxPrimariesAsked = 16;

  ClusterNodes(const boost::asio::any_io_executor& executor,
               std::shared_ptr<const ClusterShared> shared);
  ClusterNodes(const ClusterNodes&) = delete;
  ClusterNodes& operator=(const ClusterNodes&) = delete;

  /// The connection to the node that serves `slot`; null when none does.
  std::shared_ptr<RedisConnection> forSlot(std::uint16_t slot);
  /// The node at `address`, when the table names it.
  std::optional<Index> find(const NodeAddress& address) const;
  /// The node at `address`: the one the table names, or a new one when it
  /// has room for both the node and a connection; nothing otherwise.
  std::optional<Index> add(const NodeAddress& address);
  /// The node's connection, made on first use. A caller holds it for its
  /// call, so that the table may let the node go meanwhile.
  std::shared_ptr<RedisConnection> connection(Index node);
  /// A MOVED redirect: `slot` is served by `node` from now on.
  void moveSlot(std::uint16_t slot, Index node);

  /// Replaces the map with `ranges`. Nodes no slot points to any more are let
  /// go (the seeds stay). How many slots are left without a node because the
  /// table had no room for their primary.
  std::size_t install(const std::vector<SlotRange>& ranges);

  /// Whom to ask for the map: up to kMaxPrimariesAsked of the primaries the
  /// map points to, a different one first each time, then the seeds; those
  /// whose last answer was no map after all the others.
  std::vector<std::shared_ptr<RedisConnection>> mapSources();
  /// What the node at `address` did when last asked for the map.
  void noteMapAnswer(const NodeAddress& address, bool gaveMap);

  /// The connections of the nodes that some slot points to, made if need be.
  std::vector<std::shared_ptr<RedisConnection>> primaries();

  /// How many slots have a node.
  std::size_t mappedSlots() const;
  /// How many nodes the table names, and how many connection objects it
  /// holds, those let go included.
  std::size_t nodes() const { return byAddress_.size(); }
  std::size_t connections() const;

  /// Closes every connection, for the loop's end.
  void closeAll() noexcept;

 private:
  static constexpr Index kNoNode = 0xFFFF;
  static_assert(kMaxNodes < kNoNode, "a node's index must never be kNoNode");

  struct Node {
    NodeAddress address;
    std::shared_ptr<RedisConnection> connection;  // made on first use
    std::uint32_t slots = 0;                      // how many slots point here
    bool inUse = false;
    bool seed = false;
    bool failedMapAnswer = false;
  };
  struct LetGo {
    std::shared_ptr<RedisConnection> connection;
    bool name = false;  // its host is a name, not an address
    bool closed = false;
    Clock::time_point closedAt{};
  };

  /// Frees `node`: its connection goes to the let-go list.
  void release(Index node);
  /// Closes the let-go connections no call uses and destroys those closed
  /// long enough ago. Before a map is installed and read: not on a call's path.
  void sweep();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ClusterShared> shared_;
  std::vector<Node> nodes_;
  std::vector<Index> free_;
  std::unordered_map<NodeAddress, Index, NodeAddressHash> byAddress_;
  std::array<Index, kClusterSlots> slots_;
  std::vector<LetGo> letGo_;
  std::size_t madeConnections_ = 0;  // connections of nodes in the table
  std::size_t nextMapSource_ = 0;
};

}  // namespace registry
