#include "registry/redis_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using registry::NodeAddress;
using registry::RedisUrl;

RedisUrl standalone(std::string host, std::uint16_t port, int db = 0) {
  RedisUrl url;
  url.nodes = {NodeAddress{std::move(host), port}};
  url.db = db;
  return url;
}

RedisUrl withCredentials(RedisUrl url, std::string user, std::string password) {
  url.user = std::move(user);
  url.password = std::move(password);
  return url;
}

RedisUrl cluster(std::vector<NodeAddress> nodes) {
  RedisUrl url;
  url.cluster = true;
  url.nodes = std::move(nodes);
  return url;
}

RedisUrl overTls(RedisUrl url) {
  url.tls = true;
  return url;
}

TEST(RedisUrl, ReadsEveryFormTheOptionTakes) {
  const struct {
    std::string text;
    RedisUrl expected;
    std::string display;
  } cases[] = {
      {"redis://127.0.0.1:6379", standalone("127.0.0.1", 6379), "redis://127.0.0.1:6379"},
      {"redis://cache.internal:7000/3", standalone("cache.internal", 7000, 3),
       "redis://cache.internal:7000/3"},
      {"redis://h:1/", standalone("h", 1), "redis://h:1"},
      {"redis://h:65535/0", standalone("h", 65535), "redis://h:65535"},
      {"REDIS://Host-1_a.b:80", standalone("Host-1_a.b", 80), "redis://Host-1_a.b:80"},
      {"redis://[::1]:6379/2", standalone("::1", 6379, 2), "redis://[::1]:6379/2"},
      {"redis://[fe80::1:2]:1", standalone("fe80::1:2", 1), "redis://[fe80::1:2]:1"},
      {"redis://:secret@h:6379", withCredentials(standalone("h", 6379), "", "secret"),
       "redis://:***@h:6379"},
      {"redis://ann:secret@h:6379/1", withCredentials(standalone("h", 6379, 1), "ann", "secret"),
       "redis://ann:***@h:6379/1"},
      // A password may hold ':' and '@' as they are, and anything percent-encoded.
      {"redis://ann:pa:ss@wo@rd@h:1", withCredentials(standalone("h", 1), "ann", "pa:ss@wo@rd"),
       "redis://ann:***@h:1"},
      {"redis://a%40b:p%2F%3a%25%00x@h:1",
       withCredentials(standalone("h", 1), "a@b", std::string("p/:%\0x", 6)),
       "redis://a%40b:***@h:1"},
      {"redis://ann:@h:1", withCredentials(standalone("h", 1), "ann", ""), "redis://ann:***@h:1"},
      {"redis-cluster://10.0.0.1:7000", cluster({{"10.0.0.1", 7000}}),
       "redis-cluster://10.0.0.1:7000"},
      {"redis-cluster://a:7000,b:7001,[::1]:7002",
       cluster({{"a", 7000}, {"b", 7001}, {"::1", 7002}}),
       "redis-cluster://a:7000,b:7001,[::1]:7002"},
      {"redis-cluster://:pw@a:7000,b:7001",
       withCredentials(cluster({{"a", 7000}, {"b", 7001}}), "", "pw"),
       "redis-cluster://:***@a:7000,b:7001"},
      // The same over TLS.
      {"rediss://cache.example.com:6380", overTls(standalone("cache.example.com", 6380)),
       "rediss://cache.example.com:6380"},
      {"REDISS://ann:secret@10.0.0.5:6380/2",
       overTls(withCredentials(standalone("10.0.0.5", 6380, 2), "ann", "secret")),
       "rediss://ann:***@10.0.0.5:6380/2"},
      {"rediss://[::1]:6380", overTls(standalone("::1", 6380)), "rediss://[::1]:6380"},
      {"rediss-cluster://a:7000,[::1]:7002", overTls(cluster({{"a", 7000}, {"::1", 7002}})),
       "rediss-cluster://a:7000,[::1]:7002"},
      {"Rediss-Cluster://:pw@a:7000", overTls(withCredentials(cluster({{"a", 7000}}), "", "pw")),
       "rediss-cluster://:***@a:7000"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto url = registry::parseRedisUrl(c.text, error);
    ASSERT_TRUE(url) << c.text << ": " << error;
    EXPECT_EQ(*url, c.expected) << c.text;
    EXPECT_EQ(registry::displayUrl(*url), c.display) << c.text;
  }
}

TEST(RedisUrl, RefusesMalformedUrlsWithoutShowingThePassword) {
  const struct {
    std::string text;
    std::string errorMentions;
  } cases[] = {
      {"", "redis://"},
      {"memory", "redis://"},
      {"http://h:1", "redis://"},
      {"redis:/h:1", "redis://"},
      {"redis://", "HOST:PORT"},
      {"redis://h", "missing port"},
      {"redis://h:", "bad port"},
      {"redis://h:0", "bad port"},
      {"redis://h:65536", "bad port"},
      {"redis://h:+1", "bad port"},
      {"redis://h:1x", "bad port"},
      {"redis://:1", "missing host"},
      {"redis://h o:1", "bad host"},
      {"redis://h:1?db=2", "query"},
      {"redis://h:1/2#x", "query"},
      {"redis://h:1/x", "database"},
      {"redis://h:1/-1", "database"},
      {"redis://h:1/2147483648", "database"},
      {"redis://h:1/2/3", "database"},
      {"redis://::1:6379", "brackets"},
      {"redis://[::1:6379", "unclosed"},
      {"redis://[nothost]:1", "IPv6"},
      {"redis://[::1]6379", "missing port"},
      {"redis://a:1,b:2", "redis-cluster://"},
      {"redis-cluster://a:1,", "missing host"},
      {"redis-cluster://a:1/0", "no database"},
      {"redis://topsecret@h:1", "USER:PASSWORD@"},
      {"redis://u:top%zzsecret@h:1", "percent"},
      {"redis://u:topsecret%4@h:1", "percent"},
      {"rediss:/h:1", "rediss://"},
      {"redis+tls://h:1", "rediss://"},
      {"redisss://h:1", "rediss://"},
      {"rediss-cluster:/h:1", "rediss-cluster://"},
      {"rediss://", "HOST:PORT"},
      {"rediss://h", "missing port"},
      {"rediss://a:1,b:2", "rediss-cluster://"},
      {"rediss-cluster://a:1/0", "no database"},
      {"rediss://topsecret@h:1", "USER:PASSWORD@"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(registry::parseRedisUrl(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.errorMentions), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.text << ": " << error;
  }
}

}  // namespace
