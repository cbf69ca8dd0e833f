// Games' expiry in both Redis stores, against a real server and a real cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registry/game_key.h"
#include "registry/remote_store.h"
#include "support/event_loops.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "support/store_load.h"

namespace {

using namespace std::chrono_literals;
using registry::Lookup;
using registry::Status;
using testing_support::EventLoops;
using testing_support::KnownGame;
using testing_support::RedisServer;

/// The service's default --registry-timeout.
constexpr std::chrono::milliseconds kTimeout{1000};

registry::RedisUrl urlOf(const std::string& text) {
  std::string error;
  auto url = registry::parseRedisUrl(text, error);
  EXPECT_TRUE(url) << text << ": " << error;
  return url.value_or(registry::RedisUrl{});
}

Status findStatus(EventLoops& loops, registry::Store& store, const std::string& token) {
  return loops.run<Lookup>(0, [&] { return store.find(token); }).status;
}

TEST(RedisStores, GamesExpireAfterTheTtlAndNeverWithoutOne) {
  RedisServer server;
  testing_support::RedisCluster cluster;
  ASSERT_TRUE(cluster.ready());
  const struct {
    std::string name;
    std::string url;
    RedisServer& node;  // where redis-cli asks, following the cluster's redirects
    std::chrono::milliseconds ttl;
  } cases[] = {
      {"one server, ttl 1 s", server.url(), server, 1000ms},
      {"one server, no ttl", server.url(), server, 0ms},
      {"a cluster, ttl 1 s", cluster.url(), cluster.node(0), 1000ms},
      {"a cluster, no ttl", cluster.url(), cluster.node(0), 0ms},
  };
  EventLoops loops(1);
  std::vector<std::unique_ptr<registry::RemoteStore>> stores;
  std::vector<KnownGame> games;
  for (const auto& c : cases) {
    stores.push_back(registry::makeRemoteStore(urlOf(c.url), {kTimeout, {}, c.ttl}));
    registry::Store& store = *stores.back();
    const KnownGame& game = games.emplace_back(testing_support::makeGame());
    EXPECT_EQ(loops.run<Status>(0, [&] { return store.add(game.token, "", "", game.json); }),
              Status::kOk)
        << c.name;
    EXPECT_EQ(findStatus(loops, store, game.token), Status::kOk) << c.name;
    const std::string key(registry::GameKey(game.token).view());
    const long pttl = std::stol(c.node.cli({"-c", "PTTL", key}));
    if (c.ttl > 0ms) {
      EXPECT_GT(pttl, 0) << c.name;
      EXPECT_LE(pttl, c.ttl.count()) << c.name;
    } else {
      EXPECT_EQ(pttl, -1) << c.name;
    }
  }
  std::this_thread::sleep_for(1200ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Status expected = cases[i].ttl > 0ms ? Status::kNotFound : Status::kOk;
    EXPECT_EQ(findStatus(loops, *stores[i], games[i].token), expected) << cases[i].name;
  }
}

}  // namespace
