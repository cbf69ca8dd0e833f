// The Redis Cluster's own replies: CLUSTER SLOTS ranges, MOVED and ASK
// redirects, and the endpoints they name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "registry/redis_reply.h"
#include "registry/redis_url.h"

namespace registry {

/// A run of slots and the primary that serves them.
struct SlotRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  NodeAddress primary;

  bool operator==(const SlotRange&) const = default;
};

/// Where a node's endpoint, as CLUSTER SLOTS, MOVED and ASK give it, says the
/// node is. The host of an endpoint is one of:
///   - a host name or an IP address: that host;
///   - nil or "": unknown to the cluster (cluster-preferred-endpoint-type
///     unknown-endpoint, or a node that has not learned its own address):
///     the host the reply came from, `asked`;
///   - "?": a node that announces host names without having one: the IP
///     address the node gives beside it (`ip`, from CLUSTER SLOTS's
///     networking metadata), else no known address at all.
/// `endpoint` is nothing for nil. Nothing when the endpoint names no address
/// to connect to.
std::optional<std::string> endpointHost(std::optional<std::string_view> endpoint,
                                        std::string_view asked, std::string_view ip = {});

/// Reads the reply to CLUSTER SLOTS: each range's primary, its first node;
/// the replicas after it are not looked at. A range whose primary has no
/// known address is left out, so that its slots have no node. Nothing when
/// the reply is not such a list.
std::optional<std::vector<SlotRange>> parseClusterSlots(const Reply& reply, std::string_view asked);

/// A cluster's redirect: "MOVED <slot> <host>:<port>" or "ASK ...".
struct Redirect {
  bool moved = false;  // MOVED: the slot has a new owner; ASK: ask once, with ASKING
  std::uint16_t slot = 0;
  /// Where to go; nothing when the host is "?", a node with no known address.
  std::optional<NodeAddress> target;

  bool operator==(const Redirect&) const = default;
};

/// Reads a redirect from an error reply's text; its host is read as
/// endpointHost() reads one, `asked` being the node that redirected. Nothing
/// when the error is no redirect.
std::optional<Redirect> parseRedirect(std::string_view error, std::string_view asked);

}  // namespace registry
