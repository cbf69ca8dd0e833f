// Redis URLs (redis://, redis-cluster:// and their TLS forms rediss:// and
// rediss-cluster://) and the node addresses they name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

/// One Redis server's address.
struct NodeAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 0;

  bool operator==(const NodeAddress&) const = default;
};

/// "host:port", with an IPv6 host in brackets, for log lines.
std::string nodeText(const NodeAddress& address);

/// Where a Redis store lives, as its URL names it:
///   redis://[USER:PASSWORD@]HOST:PORT[/DB]
///   redis-cluster://[USER:PASSWORD@]HOST:PORT[,HOST:PORT...]   (seed nodes)
/// and the same over TLS: rediss://... and rediss-cluster://...
struct RedisUrl {
  bool cluster = false;
  bool tls = false;                // every node, those the cluster points to included, over TLS
  std::vector<NodeAddress> nodes;  // one for a single server; the seeds of a cluster
  std::string user;                // empty: AUTH with the password alone
  std::optional<std::string> password;
  int db = 0;  // always 0 for a cluster

  bool operator==(const RedisUrl&) const = default;
};

/// Reads a Redis URL. User and password are percent-decoded, so that they may
/// hold ':', '@' or '/'. On failure returns nothing and sets `error` to one
/// line saying what is wrong.
std::optional<RedisUrl> parseRedisUrl(std::string_view text, std::string& error);

/// The URL for log lines: the password, when there is one, shown as "***".
std::string displayUrl(const RedisUrl& url);

}  // namespace registry
