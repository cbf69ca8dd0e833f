#include "registry/cluster_replies.h"

#include <charconv>

#include "registry/hash_slot.h"

namespace registry {

namespace {

bool isPort(long long value) {
  return value > 0 && value <= 65535;
}

}  // namespace

std::optional<std::vector<SlotRange>> parseClusterSlots(const Reply& reply,
                                                        std::string_view asked) {
  if (reply.type != Reply::Type::kArray) return std::nullopt;
  std::vector<SlotRange> ranges;
  for (const Reply& entry : reply.elements) {
    if (entry.type != Reply::Type::kArray || entry.elements.size() < 3) return std::nullopt;
    const Reply& first = entry.elements[0];
    const Reply& last = entry.elements[1];
    const Reply& primary = entry.elements[2];
    if (first.type != Reply::Type::kInteger || last.type != Reply::Type::kInteger ||
        first.integer < 0 || last.integer < first.integer || last.integer >= kClusterSlots) {
      return std::nullopt;
    }
    if (primary.type != Reply::Type::kArray || primary.elements.size() < 2 ||
        primary.elements[0].type != Reply::Type::kString ||
        primary.elements[1].type != Reply::Type::kInteger || !isPort(primary.elements[1].integer)) {
      return std::nullopt;
    }
    const std::string_view host = primary.elements[0].text();
    if (host == "?") continue;
    SlotRange range;
    range.first = static_cast<std::uint16_t>(first.integer);
    range.last = static_cast<std::uint16_t>(last.integer);
    range.primary.host = std::string(host.empty() ? asked : host);
    range.primary.port = static_cast<std::uint16_t>(primary.elements[1].integer);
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
  redirect.slot = static_cast<std::uint16_t>(slot);
  redirect.target.host = std::string(host.empty() ? asked : host);
  redirect.target.port = static_cast<std::uint16_t>(port);
  return redirect;
}

}  // namespace registry
