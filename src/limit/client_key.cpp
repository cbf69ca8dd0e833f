#include "limit/client_key.h"

#include <array>

namespace limit {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;

/// A bijection of 64-bit values that spreads every input bit over every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9;
  x ^= x >> 27;
  x *= 0x94D049BB133111EB;
  x ^= x >> 31;
  return x;
}

}  // namespace

ClientKey::ClientKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    bits_ = address.to_v4().to_uint();
    return;
  }
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    bits_ = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint();
    return;
  }
  const boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 0; i < 8; ++i) bits_ = bits_ << 8 | bytes[i];
  family_ = Family::v6;
}

ClientKey::ClientKey(Family family, std::uint64_t bits)
    : bits_(family == Family::v4 ? bits & 0xFFFFFFFF : bits), family_(family) {}

std::string ClientKey::toString() const {
  if (family_ == Family::v4) {
    return boost::asio::ip::address_v4(static_cast<std::uint32_t>(bits_)).to_string();
  }
  boost::asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits_ >> (56 - 8 * i));
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::uint64_t ClientKey::hash(std::uint64_t seed) const noexcept {
  // The family goes into the input so that an IPv4 key and the IPv6 prefix
  // with the same bits (0.0.0.1 and 0:0:0:1::/64) hash apart.
  return mix(bits_ ^ seed ^ (family_ == Family::v6 ? kGolden : 0));
}

}  // namespace limit
