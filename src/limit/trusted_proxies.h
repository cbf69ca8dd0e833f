#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace limit {

/// A range of addresses: an IPv4 or an IPv6 network and its prefix length.
///
/// An IPv4 range holds IPv4 addresses and their IPv4-mapped IPv6 forms
/// (::ffff:a.b.c.d); an IPv6 range holds IPv6 addresses only, so "::/0" is
/// every IPv6 address and no IPv4 one.
class Cidr {
 public:
  /// The range of the `prefixLength` first bits of `network`; the bits past
  /// them are ignored. A network in ::ffff:0:0/96 with a prefix of 96 or more
  /// is taken as the IPv4 range it maps. Throws std::invalid_argument when the
  /// prefix is longer than the address.
  Cidr(const boost::asio::ip::address& network, unsigned prefixLength);

  bool contains(const boost::asio::ip::address& address) const;

  bool isV4() const { return v4_; }
  unsigned prefixLength() const { return length_; }
  /// The first address of the range.
  boost::asio::ip::address network() const;
  /// "10.0.0.0/8", "fd00::/8".
  std::string toString() const;

  friend bool operator==(const Cidr&, const Cidr&) = default;

 private:
  // The address in 128 bits, an IPv4 one in the first 32, and with it the
  // network masked to its prefix.
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
  unsigned length_ = 0;
  bool v4_ = true;
};

/// Reads a range: "10.0.0.0/8", "fd00::/8", or a bare address ("192.168.1.7",
/// "::1"), which is a range of that one address. Bits past the prefix may be
/// set ("10.1.2.3/8" is 10.0.0.0/8). On failure returns nothing and sets
/// `why` to a few words saying what is wrong.
std::optional<Cidr> parseCidr(std::string_view text, std::string& why);

/// The proxies in front of the service whose word on the client's address is
/// believed, as address ranges. Read only after it is made, so any number of
/// threads may use one at once.
class TrustedProxies {
 public:
  /// Trusts nobody: every client is its peer.
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<Cidr> ranges) : ranges_(std::move(ranges)) {}

  /// Whether `address` is in one of the ranges.
  bool contains(const boost::asio::ip::address& address) const;

  bool empty() const { return ranges_.empty(); }
  const std::vector<Cidr>& ranges() const { return ranges_; }

  /// The client's address, from the connection's peer and the request's
  /// X-Forwarded-For values (one per header line, in the order received,
  /// which together form one comma-separated list).
  ///
  /// A peer that is not trusted is the client, whatever the header says.
  /// Otherwise the list is walked from right to left, past the addresses of
  /// trusted proxies: the first address that is not trusted is the client.
  /// When every address is trusted, the left-most is; when the list is empty,
  /// the peer. An entry that is not an address stops the walk, and the last
  /// address walked (the entry to its right, or the peer) is the client.
  ///
  /// An entry is an IPv4 or IPv6 address, the IPv6 one optionally in
  /// brackets, with optional spaces or tabs around it; empty entries are
  /// skipped. Ports and zone indexes ("fe80::1%eth0") are not addresses.
  boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer,
                                         std::span<const std::string_view> forwardedFor) const;

 private:
  std::vector<Cidr> ranges_;
};

}  // namespace limit
