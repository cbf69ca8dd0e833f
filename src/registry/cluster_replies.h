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

/// Reads the reply to CLUSTER SLOTS: each range's primary, its first node.
/// An empty host means the node that was asked (`asked`); a range whose
/// primary has no known address ("?") is left out. Nothing when the reply is
/// not such a list.
std::optional<std::vector<SlotRange>> parseClusterSlots(const Reply& reply, std::string_view asked);

/// A cluster's redirect: "MOVED <slot> <host>:<port>" or "ASK ...".
struct Redirect {
  bool moved = false;  // MOVED: the slot has a new owner; ASK: ask once, with ASKING
  std::uint16_t slot = 0;
  NodeAddress target;

  bool operator==(const Redirect&) const = default;
};

/// Reads a redirect from an error reply's text; an empty host stands for the
/// node that redirected (`asked`). Nothing when the error is no redirect.
std::optional<Redirect> parseRedirect(std::string_view error, std::string_view asked);

}  // namespace registry
