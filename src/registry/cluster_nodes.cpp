// The table of one loop's cluster nodes and their connections: see
// cluster_nodes.h.
#include "registry/cluster_nodes.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <functional>

namespace registry {

namespace {

/// How long a closed connection is kept before it is destroyed. Closing it
/// ends its reads, writes, connects and timers, whose handlers still run on
/// the loop and use it: they run at once. Only a host name's resolve goes on
/// until the system's resolver gives up (glibc: 5 s a try, twice, on up to
/// three servers, by default), so such a connection is kept far longer.
constexpr std::chrono::seconds kClosedKeptForAddress{1};
constexpr std::chrono::seconds kClosedKeptForName{120};

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::size_t NodeAddressHash::operator()(const NodeAddress& address) const noexcept {
  return std::hash<std::string>()(address.host) ^
         (static_cast<std::size_t>(address.port) * 0x9E3779B97F4A7C15ull);
}

ClusterNodes::ClusterNodes(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<const ClusterShared> shared)
    : executor_(executor), shared_(std::move(shared)) {
  slots_.fill(kNoNode);
  for (const NodeAddress& seed : shared_->settings().seeds) {
    if (const std::optional<Index> node = add(seed)) nodes_[*node].seed = true;
  }
}

std::shared_ptr<RedisConnection> ClusterNodes::forSlot(std::uint16_t slot) {
  const Index node = slots_[slot];
  return node == kNoNode ? nullptr : connection(node);
}

std::optional<ClusterNodes::Index> ClusterNodes::find(const NodeAddress& address) const {
  const auto known = byAddress_.find(address);
  if (known == byAddress_.end()) return std::nullopt;
  return known->second;
}

std::optional<ClusterNodes::Index> ClusterNodes::add(const NodeAddress& address) {
  if (const std::optional<Index> known = find(address)) return known;
  if (byAddress_.size() >= kMaxNodes) return std::nullopt;
  if (madeConnections_ + letGo_.size() >= kMaxConnections) return std::nullopt;
  Index index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<Index>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& node = nodes_[index];
  node.address = address;
  node.inUse = true;
  byAddress_.emplace(address, index);
  return index;
}

std::shared_ptr<RedisConnection> ClusterNodes::connection(Index index) {
  Node& node = nodes_[index];
  if (!node.connection) {
    const ClusterSettings& cluster = shared_->settings();
    auto settings = std::make_shared<NodeSettings>();
    settings->address = node.address;
    settings->user = cluster.user;
    settings->password = cluster.password;
    settings->timeout = cluster.timeout;
    settings->log = shared_->logger();
    settings->tls = cluster.tls;
    node.connection = std::make_shared<RedisConnection>(executor_, std::move(settings));
    ++madeConnections_;
  }
  return node.connection;
}

void ClusterNodes::moveSlot(std::uint16_t slot, Index node) {
  const Index before = slots_[slot];
  if (before != kNoNode) --nodes_[before].slots;
  ++nodes_[node].slots;
  slots_[slot] = node;
}

std::size_t ClusterNodes::install(const std::vector<SlotRange>& ranges) {
  // The nodes the new map keeps first, so that those it drops make room for
  // those it adds.
  for (Node& node : nodes_) node.slots = 0;
  for (const SlotRange& range : ranges) {
    if (const std::optional<Index> known = find(range.primary)) {
      nodes_[*known].slots += range.last - range.first + 1u;
    }
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].inUse && nodes_[i].slots == 0 && !nodes_[i].seed) {
      release(static_cast<Index>(i));
    }
  }
  sweep();
  slots_.fill(kNoNode);
  std::size_t unplaced = 0;
  for (const SlotRange& range : ranges) {
    const std::optional<Index> node = add(range.primary);
    if (!node) {
      unplaced += range.last - range.first + 1u;
      continue;
    }
    std::fill(slots_.begin() + range.first, slots_.begin() + range.last + 1, *node);
  }
  for (Node& node : nodes_) node.slots = 0;
  for (const Index node : slots_) {
    if (node != kNoNode) ++nodes_[node].slots;
  }
  return unplaced;
}

std::vector<std::shared_ptr<RedisConnection>> ClusterNodes::primaries() {
  std::vector<std::shared_ptr<RedisConnection>> found;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].inUse && nodes_[i].slots > 0) found.push_back(connection(static_cast<Index>(i)));
  }
  return found;
}

std::vector<std::shared_ptr<RedisConnection>> ClusterNodes::mapSources() {
  sweep();
  // Primaries that gave a map when last asked, seeds that did, then the rest
  // of each.
  std::array<std::vector<Index>, 4> groups;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    if (!node.inUse || (node.slots == 0 && !node.seed)) continue;
    groups[(node.slots > 0 ? 0 : 1) + (node.failedMapAnswer ? 2 : 0)].push_back(
        static_cast<Index>(i));
  }
  // Each read starts at another primary, so that reads spread over them.
  if (!groups[0].empty()) {
    const std::size_t start = nextMapSource_++ % groups[0].size();
    std::rotate(groups[0].begin(), groups[0].begin() + static_cast<std::ptrdiff_t>(start),
                groups[0].end());
  }
  std::vector<std::shared_ptr<RedisConnection>> sources;
  std::size_t primaries = 0;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    for (const Index i : groups[group]) {
      const bool primary = group % 2 == 0;
      if (primary && primaries == kMaxPrimariesAsked) break;
      if (primary) ++primaries;
      sources.push_back(connection(i));
    }
  }
  return sources;
}

void ClusterNodes::noteMapAnswer(const NodeAddress& address, bool gaveMap) {
  if (const std::optional<Index> node = find(address)) nodes_[*node].failedMapAnswer = !gaveMap;
}

std::size_t ClusterNodes::mappedSlots() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](Index n) { return n != kNoNode; }));
}

std::size_t ClusterNodes::connections() const {
  return madeConnections_ + letGo_.size();
}

void ClusterNodes::closeAll() noexcept {
  for (Node& node : nodes_) {
    if (node.connection) node.connection->close();
  }
  for (LetGo& old : letGo_) old.connection->close();
}

void ClusterNodes::release(Index index) {
  Node& node = nodes_[index];
  byAddress_.erase(node.address);
  if (node.connection) {
    const bool name = !isAddress(node.address.host);
    letGo_.push_back(LetGo{std::move(node.connection), name});
    --madeConnections_;
  }
  node = Node();
  free_.push_back(index);
}

void ClusterNodes::sweep() {
  const Clock::time_point now = Clock::now();
  std::erase_if(letGo_, [now](LetGo& old) {
    // A call on it holds it too: it may still be waiting for its reply.
    if (old.connection.use_count() > 1) return false;
    if (!old.closed) {
      old.connection->close();
      old.closed = true;
      old.closedAt = now;
      return false;
    }
    return now - old.closedAt >= (old.name ? kClosedKeptForName : kClosedKeptForAddress);
  });
}

}  // namespace registry
