/*
 * Decides which address counts as the client of a request that came through proxies, and supplies
 * the address ranges that decision rests on. Text becomes an address through one strict parser,
 * shared by the range reader and the header walk. A range is stored as a masked 128-bit value, so
 * membership is a mask and a comparison. IPv4-mapped IPv6 addresses are treated as IPv4 both when
 * a range is made and when an address is tested, which lets the two forms match.
 */
#include "limit/trusted_proxies.h"

#include <stdexcept>

namespace limit {

namespace {

namespace ip = boost::asio::ip;

/// An address in 128 bits, an IPv4 one in the first 32.
struct Bits {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

Bits bitsOf(const ip::address_v4& address) {
  return {std::uint64_t{address.to_uint()} << 32, 0};
}

Bits bitsOf(const ip::address_v6& address) {
  const ip::address_v6::bytes_type bytes = address.to_bytes();
  Bits bits;
  for (std::size_t i = 0; i < 8; ++i) bits.high = bits.high << 8 | bytes[i];
  for (std::size_t i = 8; i < 16; ++i) bits.low = bits.low << 8 | bytes[i];
  return bits;
}

/// The first `length` of 128 bits set.
Bits maskOf(unsigned length) {
  // Shifting a 64-bit value by 64 is undefined, so zero bits are answered apart. A length of 72
  // gives 64 ones in the high half and ones(8), 0xFF followed by 56 zero bits, in the low half.
  const auto ones = [](unsigned n) { return n == 0 ? 0 : ~std::uint64_t{0} << (64 - n); };
  return {ones(length < 64 ? length : 64), ones(length > 64 ? length - 64 : 0)};
}

/// The address as a range sees it: an IPv4-mapped IPv6 address as IPv4.
ip::address unmapped(const ip::address& address) {
  // Without this, an IPv4 peer reported in mapped form would match no IPv4 range.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

/// An address written plainly: no brackets, port or zone index. Allocates nothing.
std::optional<ip::address> parsePlainAddress(std::string_view text) {
  // The longest IPv6 form, an IPv4-mapped one written out in full, is 45 characters.
  char terminated[48];
  // The bound leaves room for the terminator, which `copy` does not write.
  if (text.empty() || text.size() >= sizeof terminated) return std::nullopt;
  // The address parser accepts a zone index on IPv6, so it has to be refused beforehand.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  text.copy(terminated, text.size());
  terminated[text.size()] = '\0';
  boost::system::error_code error;
  const ip::address address = ip::make_address(terminated, error);
  if (error) return std::nullopt;
  return address;
}

/// One X-Forwarded-For entry, spaces and tabs around it already gone.
std::optional<ip::address> parseForwardedEntry(std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    const auto address = parsePlainAddress(entry.substr(1, entry.size() - 2));
    if (address && address->is_v6()) return address;
    return std::nullopt;
  }
  return parsePlainAddress(entry);
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Cidr::Cidr(const ip::address& network, unsigned prefixLength) {
  Bits bits;
  if (network.is_v4()) {
    if (prefixLength > 32) throw std::invalid_argument("IPv4 prefix longer than 32 bits");
    bits = bitsOf(network.to_v4());
  } else {
    if (prefixLength > 128) throw std::invalid_argument("IPv6 prefix longer than 128 bits");
    const ip::address_v6 v6 = network.to_v6();
    if (v6.is_v4_mapped() && prefixLength >= 96) {
      bits = bitsOf(ip::make_address_v4(ip::v4_mapped, v6));
      prefixLength -= 96;
    } else {
      bits = bitsOf(v6);
      v4_ = false;
    }
  }
  const Bits mask = maskOf(prefixLength);
  high_ = bits.high & mask.high;
  low_ = bits.low & mask.low;
  length_ = prefixLength;
}

bool Cidr::contains(const ip::address& address) const {
  const ip::address plain = unmapped(address);
  if (plain.is_v4() != v4_) return false;
  const Bits bits = v4_ ? bitsOf(plain.to_v4()) : bitsOf(plain.to_v6());
  const Bits mask = maskOf(length_);
  return (bits.high & mask.high) == high_ && (bits.low & mask.low) == low_;
}

ip::address Cidr::network() const {
  if (v4_) return ip::address_v4(static_cast<std::uint32_t>(high_ >> 32));
  ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Most significant byte first, the reverse of bitsOf: byte 0 is shifted down by 56, byte 7 by
    // 0.
    bytes[i] = static_cast<unsigned char>(high_ >> (56 - 8 * i));
    bytes[i + 8] = static_cast<unsigned char>(low_ >> (56 - 8 * i));
  }
  return ip::address_v6(bytes);
}

std::string Cidr::toString() const {
  return network().to_string() + "/" + std::to_string(length_);
}

std::optional<Cidr> parseCidr(std::string_view text, std::string& why) {
  if (text.empty()) {
    why = "empty address range";
    return std::nullopt;
  }
  const std::size_t slash = text.find('/');
  // With no slash, `slash` is npos and this takes the whole text.
  const std::string_view addressText = text.substr(0, slash);
  const auto address = parsePlainAddress(addressText);
  if (!address) {
    why = "not an IPv4 or IPv6 address: \"" + std::string(addressText) + "\"";
    return std::nullopt;
  }
  const unsigned bits = address->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return Cidr(*address, bits);

  const std::string_view lengthText = text.substr(slash + 1);
  unsigned length = 0;
  // At most three digits keeps `length` at 999 or below, so it cannot overflow before the range
  // check.
  bool digits = !lengthText.empty() && lengthText.size() <= 3;
  for (char c : lengthText) {
    if (c < '0' || c > '9') digits = false;
    if (digits) length = length * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits) {
    why = "prefix length is not a number: \"" + std::string(lengthText) + "\"";
    return std::nullopt;
  }
  if (length > bits) {
    why = "prefix length " + std::to_string(length) + " past the address's " +
          std::to_string(bits) + " bits";
    return std::nullopt;
  }
  // `length` is within the address's own width here, so the constructor does not throw.
  return Cidr(*address, length);
}

bool TrustedProxies::contains(const ip::address& address) const {
  for (const Cidr& range : ranges_) {
    if (range.contains(address)) return true;
  }
  return false;
}

ip::address TrustedProxies::clientAddress(const ip::address& peer,
                                          std::span<const std::string_view> forwardedFor) const {
  // Anyone connecting directly can write the header, so it is read only when a listed proxy sent
  // it.
  if (!contains(peer)) return peer;
  ip::address walked = peer;
  for (auto value = forwardedFor.rbegin(); value != forwardedFor.rend(); ++value) {
    std::string_view rest = *value;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          trimSpacesAndTabs(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry.empty()) {
        const auto address = parseForwardedEntry(entry);
        if (!address) return walked;
        // The address is returned as parsed: contains() unmaps only its own copy, so a mapped
        // address stays in its IPv6 form.
        if (!contains(*address)) return *address;
        walked = *address;
      }
      // Tested after the entry is handled, since the left-most one has no comma before it.
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return walked;
}

}  // namespace limit
