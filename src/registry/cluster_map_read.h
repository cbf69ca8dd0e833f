// The read of a Redis Cluster's slot map with CLUSTER SLOTS, from several
// nodes at once when some are slow.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/cluster_replies.h"
#include "registry/redis_connection.h"

namespace registry {

/// What a read of the slot map found.
struct MapRead {
  std::optional<std::vector<SlotRange>> ranges;  // the first map a node gave
  NodeAddress from;                              // the node that gave it
  std::string lastError;                         // "host:port: why", when a node gave none
  std::vector<NodeAddress> unanswered;           // asked, and still silent at the end
  /// Set when a node's answer shows the configuration wrong (a password
  /// refused, no Cluster on the server): why, and what to change.
  std::string misconfigured;
};

/// Told, on the loop, what each node asked did: `why` it gave no map, or ""
/// when it gave one. Also told of the answers that come after the read has
/// ended, so it must not use what the read's caller may have let go since.
using MapAnswerNote = std::function<void(const NodeAddress&, std::string_view why)>;

/// The next node is asked when none asked has given a map within this,
/// for a call timeout of `timeout`: a sixteenth of it, from 5 to 100 ms.
std::chrono::milliseconds mapAskStagger(std::chrono::milliseconds timeout);

/// Reads the slot map with CLUSTER SLOTS from `sources`, in their order, until
/// `deadline`. A node is not waited for alone: the next is asked as soon as
/// one gives no map, and whenever `stagger` has passed without a map, so one
/// silent node holds the read up for `stagger`, not for the timeout. The
/// first map wins; the calls still waiting then go on in the background, and
/// their answers only reach `note`.
boost::asio::awaitable<MapRead> readSlotMap(const boost::asio::any_io_executor& executor,
                                            std::vector<std::shared_ptr<RedisConnection>> sources,
                                            Clock::time_point deadline,
                                            std::chrono::milliseconds stagger, MapAnswerNote note);

}  // namespace registry
