// The reading of CLUSTER SLOTS and of MOVED and ASK redirects.
#include "registry/cluster_replies.h"

#include <charconv>

#include "registry/hash_slot.h"

namespace registry {

namespace {

bool isPort(long long value) {
  return value > 0 && value <= 65535;
}

/// The "ip" entry of a node's networking metadata, a list of names and
/// values; "" when there is none.
std::string_view metadataIp(const Reply* metadata) {
  if (metadata == nullptr || metadata->type != Reply::Type::kArray) return {};
  const std::vector<Reply>& fields = metadata->elements;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].type == Reply::Type::kString && fields[i].text() == "ip" &&
        fields[i + 1].type == Reply::Type::kString) {
      return fields[i + 1].text();
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> endpointHost(std::optional<std::string_view> endpoint,
                                        std::string_view asked, std::string_view ip) {
  const std::string_view host = endpoint.value_or(std::string_view());
  if (host.empty()) return std::string(asked);
  if (host == "?") {
    if (ip.empty() || ip == "?") return std::nullopt;
    return std::string(ip);
  }
  return std::string(host);
}

std::optional<std::vector<SlotRange>> parseClusterSlots(const Reply& reply,
                                                        std::string_view asked) {
  if (reply.type != Reply::Type::kArray) return std::nullopt;
  std::vector<SlotRange> ranges;
  ranges.reserve(reply.elements.size());
  for (const Reply& entry : reply.elements) {
    if (entry.type != Reply::Type::kArray || entry.elements.size() < 3) return std::nullopt;
    const Reply& first = entry.elements[0];
    const Reply& last = entry.elements[1];
    const Reply& primary = entry.elements[2];
    if (first.type != Reply::Type::kInteger || last.type != Reply::Type::kInteger ||
        first.integer < 0 || last.integer < first.integer || last.integer >= kClusterSlots) {
      return std::nullopt;
    }
    if (primary.type != Reply::Type::kArray || primary.elements.size() < 2) return std::nullopt;
    const Reply& endpoint = primary.elements[0];
    const Reply& port = primary.elements[1];
    if ((endpoint.type != Reply::Type::kString && endpoint.type != Reply::Type::kNil) ||
        port.type != Reply::Type::kInteger || !isPort(port.integer)) {
      return std::nullopt;
    }
    const Reply* metadata = primary.elements.size() > 3 ? &primary.elements[3] : nullptr;
    std::optional<std::string> host = endpointHost(
        endpoint.type == Reply::Type::kNil ? std::nullopt : std::optional(endpoint.text()), asked,
        metadataIp(metadata));
    if (!host) continue;
    SlotRange range;
    range.first = static_cast<std::uint16_t>(first.integer);
    range.last = static_cast<std::uint16_t>(last.integer);
    range.primary.host = std::move(*host);
    range.primary.port = static_cast<std::uint16_t>(port.integer);
    ranges.push_back(std::move(range));
  }
  return ranges;
}

std::optional<Redirect> parseRedirect(std::string_view error, std::string_view asked) {
  Redirect redirect;
  if (error.starts_with("MOVED ")) {
    redirect.moved = true;
    error.remove_prefix(6);
  } else if (error.starts_with("ASK ")) {
    error.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const std::size_t space = error.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view slotText = error.substr(0, space);
  const std::string_view endpoint = error.substr(space + 1);
  unsigned slot = 0;
  const auto [slotEnd, slotError] =
      std::from_chars(slotText.data(), slotText.data() + slotText.size(), slot);
  if (slotError != std::errc() || slotEnd != slotText.data() + slotText.size() ||
      slotText.empty() || slot >= kClusterSlots) {
    return std::nullopt;
  }
  // The port follows the last ':', so that an IPv6 host keeps its own.
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view portText = endpoint.substr(colon + 1);
  unsigned port = 0;
  const auto [portEnd, portError] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portError != std::errc() || portEnd != portText.data() + portText.size() || !isPort(port)) {
    return std::nullopt;
  }
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(' ') != std::string_view::npos) return std::nullopt;
  redirect.slot = static_cast<std::uint16_t>(slot);
  if (std::optional<std::string> known = endpointHost(host, asked)) {
    redirect.target = NodeAddress{std::move(*known), static_cast<std::uint16_t>(port)};
  }
  return redirect;
}

}  // namespace registry
