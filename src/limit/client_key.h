#pragma once

#include <boost/asio/ip/address.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace limit {

/// The part of a client's address that a per-client limit counts by.
///
/// An IPv4 address counts as itself. An IPv6 address counts by its /64 prefix:
/// one host is usually given a whole /64 and may use any address in it, so all
/// of them share one key. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, how a
/// dual-stack socket shows an IPv4 peer) counts as the IPv4 address a.b.c.d.
///
/// Sixteen bytes, trivially copyable; equal keys hash equally.
class ClientKey {
 public:
  enum class Family : std::uint8_t { v4, v6 };

  /// The key of 0.0.0.0.
  ClientKey() = default;
  explicit ClientKey(const boost::asio::ip::address& address);
  /// A key from the parts that family() and bits() give back; an IPv4 key
  /// keeps only the low 32 bits.
  ClientKey(Family family, std::uint64_t bits);

  Family family() const { return family_; }
  /// An IPv4 address as a number, in the low 32 bits; the first 64 bits of an
  /// IPv6 address, its first byte the most significant.
  std::uint64_t bits() const { return bits_; }

  /// "192.0.2.1" or "2001:db8:1:2::/64", for log lines.
  std::string toString() const;

  /// A 64-bit hash of the key; each seed gives a different hash function.
  std::uint64_t hash(std::uint64_t seed = 0) const noexcept;

  friend bool operator==(const ClientKey&, const ClientKey&) = default;
  friend auto operator<=>(const ClientKey&, const ClientKey&) = default;

 private:
  std::uint64_t bits_ = 0;
  Family family_ = Family::v4;
};

}  // namespace limit

template <>
struct std::hash<limit::ClientKey> {
  std::size_t operator()(const limit::ClientKey& key) const noexcept { return key.hash(); }
};
