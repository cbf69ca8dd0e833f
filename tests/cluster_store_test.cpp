// The Redis Cluster store against real clusters the tests make.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "registry/cluster_store.h"
#include "registry/game_key.h"
#include "registry/hash_slot.h"
#include "support/event_loops.h"
#include "support/redis_cluster.h"
#include "support/run_command.h"
#include "support/sanitized.h"
#include "support/store_load.h"

namespace {

using namespace std::chrono_literals;

/// How long a store may take to read the slot map again after a redirect it
/// cannot follow: a few round trips to every node, which a sanitized build
/// beside a full suite of other tests can stretch to seconds.
constexpr auto kMapReadWait = testing_support::kSanitized ? 10s : 2s;
using registry::ClusterStore;
using registry::Status;
using testing_support::EventLoops;
using testing_support::KnownGame;
using testing_support::RedisCluster;
using testing_support::RedisServer;

std::unique_ptr<ClusterStore> storeFor(const std::string& text,
                                       std::chrono::milliseconds timeout = 1000ms,
                                       std::shared_ptr<boost::asio::ssl::context> tls = nullptr) {
  std::string error;
  const auto url = registry::parseRedisUrl(text, error);
  EXPECT_TRUE(url) << error;
  registry::RemoteStoreOptions options{timeout, {}};
  options.tls = std::move(tls);
  return std::make_unique<ClusterStore>(*url, std::move(options));
}

std::string keyOf(const KnownGame& game) {
  return std::string(registry::GameKey(game.token).view());
}

std::vector<KnownGame> makeGames(std::size_t count) {
  std::vector<KnownGame> games(count);
  for (auto& game : games) game = testing_support::makeGame();
  return games;
}

/// A game whose key falls in `slot`.
KnownGame gameInSlot(std::uint16_t slot) {
  for (;;) {
    KnownGame game = testing_support::makeGame();
    if (registry::hashSlot(keyOf(game)) == slot) return game;
  }
}

/// A figure of a node's INFO commandstats for `command` ("calls",
/// "rejected_calls"); 0 when the node never saw the command.
long commandStat(RedisServer& node, const std::string& command, const std::string& figure) {
  const std::string stats = node.cli({"INFO", "commandstats"});
  const std::size_t line = stats.find("cmdstat_" + command + ":");
  if (line == std::string::npos) return 0;
  const std::size_t at = stats.find(figure + "=", line);
  if (at == std::string::npos || at > stats.find('\n', line)) return 0;
  return std::stol(stats.substr(at + figure.size() + 1));
}

TEST(ClusterStore, ComputesTheSlotsTheClusterComputes) {
  auto node = std::make_unique<RedisServer>(RedisServer::Config{.cluster = true});
  const std::vector<std::string> keys = {
      "tavlora:game:hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq",
      "tavlora:game:",
      "a",
      "{user1000}.following",
      "foo{}{bar}",
      "foo{{bar}}zap",
      "foo{bar}{zap}",
      "}{a}",
      "{a",
      std::string("\xff\x01z{\xc3\xa9}", 7),
  };
  for (const std::string& key : keys) {
    EXPECT_EQ(std::to_string(registry::hashSlot(key)), node->cli({"CLUSTER", "KEYSLOT", key}))
        << key;
  }
}

TEST(ClusterStore, SpreadsGamesOverEveryPrimaryAndAsksNoReplica) {
  RedisCluster cluster(3, 1);
  ASSERT_TRUE(cluster.ready());
  auto store = storeFor(cluster.url());
  EXPECT_EQ(store->probe().cause, "");
  EventLoops loops(4);
  const std::vector<KnownGame> games = makeGames(10000);
  EXPECT_EQ(testing_support::addAll(*store, loops, games), std::vector<std::string>{});
  EXPECT_EQ(testing_support::findAll(*store, loops, games), std::vector<std::string>{});

  const auto view = cluster.view();
  long stored = 0;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const long keys = std::stol(cluster.node(i).cli({"DBSIZE"}));
    if (view[i].primary) {
      stored += keys;
      EXPECT_GT(keys, 2500) << "primary " << i << " holds " << keys << " of 10000";
      EXPECT_GE(commandStat(cluster.node(i), "get", "calls"), keys);
    } else {
      // Sets reach a replica from its primary; nothing from the store does.
      EXPECT_EQ(commandStat(cluster.node(i), "get", "calls"), 0) << "replica " << i;
      EXPECT_EQ(commandStat(cluster.node(i), "get", "rejected_calls"), 0) << "replica " << i;
      EXPECT_EQ(commandStat(cluster.node(i), "set", "rejected_calls"), 0) << "replica " << i;
    }
  }
  EXPECT_EQ(stored, 10000);
}

void followsAskDuringASlotsMigrationAndMovedAfterIt(const testing_support::RedisTls* tls);

// Over TLS as well: the nodes that a redirect names are reached over TLS.
TEST(ClusterStore, FollowsAskDuringASlotsMigrationAndMovedAfterIt) {
  {
    SCOPED_TRACE("plain TCP");
    followsAskDuringASlotsMigrationAndMovedAfterIt(nullptr);
  }
  SCOPED_TRACE("TLS");
  followsAskDuringASlotsMigrationAndMovedAfterIt(&testing_support::sharedRedisTls());
}

void followsAskDuringASlotsMigrationAndMovedAfterIt(const testing_support::RedisTls* tls) {
  RedisCluster cluster(3, 0, {},
                       tls ? std::optional<testing_support::RedisTls>(*tls) : std::nullopt);
  ASSERT_TRUE(cluster.ready());
  auto store = storeFor(cluster.url(), 1000ms, tls ? tls->clientContext() : nullptr);
  EventLoops loops(1);
  const KnownGame first = testing_support::makeGame();
  const std::uint16_t slot = registry::hashSlot(keyOf(first));
  const std::size_t source = cluster.ownerOf(slot);
  ASSERT_LT(source, cluster.size());
  const std::size_t target = (source + 1) % cluster.size();
  const auto view = cluster.view();
  const std::string sourceId = view[source].id;
  const std::string targetId = view[target].id;
  RedisServer& from = cluster.node(source);
  RedisServer& to = cluster.node(target);
  ASSERT_EQ(testing_support::addAll(*store, loops, {first}), std::vector<std::string>{});

  // The slot is on its way: the source sends ASK for keys it does not hold.
  const std::string slotText = std::to_string(slot);
  EXPECT_EQ(to.cli({"CLUSTER", "SETSLOT", slotText, "IMPORTING", sourceId}), "OK");
  EXPECT_EQ(from.cli({"CLUSTER", "SETSLOT", slotText, "MIGRATING", targetId}), "OK");
  const KnownGame second = gameInSlot(slot);
  EXPECT_EQ(testing_support::addAll(*store, loops, {second}), std::vector<std::string>{});
  EXPECT_EQ(to.cli({"CLUSTER", "COUNTKEYSINSLOT", slotText}), "1");
  EXPECT_EQ(from.cli({"CLUSTER", "COUNTKEYSINSLOT", slotText}), "1");
  EXPECT_EQ(testing_support::findAll(*store, loops, {first, second}), std::vector<std::string>{});
  EXPECT_EQ(from.cli({"MIGRATE", "127.0.0.1", std::to_string(to.port()), "", "0", "5000", "KEYS",
                      keyOf(first)}),
            "OK");
  EXPECT_EQ(testing_support::findAll(*store, loops, {first, second}), std::vector<std::string>{});

  // The slot has moved: the source sends MOVED, and the store goes to the
  // target straight away from then on, even with the source paused.
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    EXPECT_EQ(cluster.node(i).cli({"CLUSTER", "SETSLOT", slotText, "NODE", targetId}), "OK");
  }
  EXPECT_EQ(testing_support::findAll(*store, loops, {first, second}), std::vector<std::string>{});
  from.pause();
  EXPECT_EQ(testing_support::findAll(*store, loops, {first, second}), std::vector<std::string>{});
  const KnownGame third = gameInSlot(slot);
  EXPECT_EQ(testing_support::addAll(*store, loops, {third}), std::vector<std::string>{});
  from.resume();
  EXPECT_EQ(to.cli({"CLUSTER", "COUNTKEYSINSLOT", slotText}), "3");
}

TEST(ClusterStore, LosesNoCallAndNoGameWhileSlotsMoveUnderLoad) {
  RedisCluster cluster(3);
  ASSERT_TRUE(cluster.ready());
  auto store = storeFor(cluster.url());
  EventLoops loops(3);
  const std::vector<KnownGame> before = makeGames(5000);
  ASSERT_EQ(testing_support::addAll(*store, loops, before), std::vector<std::string>{});
  const auto view = cluster.view();
  const int movedSlots = 3000;
  const int targetSlots = view[1].slotCount();

  testing_support::StoreLoad load(*store, loops, {.workersPerLoop = 8, .pause = 1ms});
  ASSERT_TRUE(testing_support::waitUntil(20s, [&] { return load.calls() >= 1000; }));
  const std::size_t callsBefore = load.calls();
  const testing_support::CommandResult reshard = testing_support::runCommand(
      {"redis-cli", "--cluster", "reshard", "127.0.0.1:" + std::to_string(cluster.node(0).port()),
       "--cluster-from", view[0].id, "--cluster-to", view[1].id, "--cluster-slots",
       std::to_string(movedSlots), "--cluster-yes"},
      90s);
  ASSERT_EQ(reshard.exitStatus, 0) << reshard.output << reshard.errors;
  EXPECT_GT(load.calls(), callsBefore + 1000) << "the load must run while the slots move";
  ASSERT_TRUE(cluster.waitUntilOk());
  std::this_thread::sleep_for(300ms);
  const testing_support::LoadReport report = load.finish();

  EXPECT_EQ(cluster.view()[1].slotCount(), targetSlots + movedSlots);
  EXPECT_GT(report.calls, 1000u);
  EXPECT_EQ(report.unavailable, 0u);
  EXPECT_EQ(report.wrong, std::vector<std::string>{});
  EXPECT_EQ(testing_support::findAll(*store, loops, before), std::vector<std::string>{});
  EXPECT_EQ(testing_support::findAll(*store, loops, report.stored), std::vector<std::string>{});
}

/// A game whose key falls in a slot that holds no key yet.
KnownGame gameInEmptySlot(RedisCluster& cluster) {
  for (;;) {
    KnownGame game = testing_support::makeGame();
    const std::uint16_t slot = registry::hashSlot(keyOf(game));
    const std::size_t owner = cluster.ownerOf(slot);
    if (owner == cluster.size()) continue;
    if (cluster.node(owner).cli({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}) == "0") {
      return game;
    }
  }
}

TEST(ClusterStore, ServesWhateverEndpointTheNodesGiveForThemselves) {
  // Made with unknown-endpoint: CLUSTER SLOTS gives every node's endpoint as
  // nil, replicas' too, and MOVED names ":port".
  RedisCluster cluster(3, 1, {"--cluster-preferred-endpoint-type", "unknown-endpoint"});
  ASSERT_TRUE(cluster.ready());
  const struct {
    std::string name;
    std::vector<std::string> config;  // CONFIG SET on every node first
    bool followsMoved;                // a MOVED names a node the store can reach
  } cases[] = {
      {"nil endpoints, MOVED to :port", {}, true},
      // A node told to announce host names that has none: "?" in CLUSTER
      // SLOTS, its IP address beside it, and "?:port" in MOVED.
      {"? endpoints", {"cluster-preferred-endpoint-type", "hostname"}, false},
      {"host names",
       {"cluster-announce-hostname", "localhost", "cluster-preferred-endpoint-type", "hostname"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.config.empty()) {
      std::vector<std::string> set = {"CONFIG", "SET"};
      set.insert(set.end(), c.config.begin(), c.config.end());
      for (std::size_t i = 0; i < cluster.size(); ++i) ASSERT_EQ(cluster.node(i).cli(set), "OK");
    }
    if (c.name == "host names") {
      // The nodes learn each other's names by gossip.
      ASSERT_TRUE(testing_support::waitUntil(10s, [&] {
        for (std::size_t i = 0; i < cluster.size(); ++i) {
          const std::string slots = "\n" + cluster.node(i).cli({"CLUSTER", "SLOTS"}) + "\n";
          if (slots.find("\n?\n") != std::string::npos) return false;
        }
        return true;
      }));
    }
    // A generous timeout: this is about where calls go, not how fast.
    auto store = storeFor(cluster.url(), 5000ms);
    EXPECT_EQ(store->probe().cause, "");
    EventLoops loops(2);
    const std::vector<KnownGame> games = makeGames(300);
    EXPECT_EQ(testing_support::addAll(*store, loops, games), std::vector<std::string>{});
    EXPECT_EQ(testing_support::findAll(*store, loops, games), std::vector<std::string>{});

    // An empty slot changes hands: its old owner redirects the next add.
    const KnownGame moved = gameInEmptySlot(cluster);
    const std::string slot = std::to_string(registry::hashSlot(keyOf(moved)));
    const auto view = cluster.view();
    const std::size_t from = cluster.ownerOf(registry::hashSlot(keyOf(moved)));
    std::size_t to = (from + 1) % cluster.size();
    while (!view[to].primary) to = (to + 1) % cluster.size();
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      if (!view[i].primary) continue;
      EXPECT_EQ(cluster.node(i).cli({"CLUSTER", "SETSLOT", slot, "NODE", view[to].id}), "OK");
    }
    const Status first =
        loops.run<Status>(0, [&] { return store->add(moved.token, "", "", moved.json); });
    if (c.followsMoved) {
      EXPECT_EQ(first, Status::kOk);
    } else {
      // Nowhere to go but the map, which the store reads again at once.
      EXPECT_EQ(first, Status::kUnavailable);
      EXPECT_TRUE(testing_support::waitUntil(kMapReadWait, [&] {
        return loops.run<Status>(0, [&] { return store->add(moved.token, "", "", moved.json); }) ==
               Status::kOk;
      }));
    }
    EXPECT_EQ(cluster.node(to).cli({"CLUSTER", "COUNTKEYSINSLOT", slot}), "1");
    if (c.followsMoved) {
      EXPECT_EQ(testing_support::findAll(*store, loops, {moved}), std::vector<std::string>{});
    } else {
      // The other loop learns of the move by a redirect it cannot follow too.
      EXPECT_TRUE(testing_support::waitUntil(
          kMapReadWait, [&] { return testing_support::findAll(*store, loops, {moved}).empty(); }));
    }
  }
}

TEST(ClusterStore, ReadsTheMapAgainWhenAPrimaryIsLostAndItsReplicaTakesOver) {
  RedisCluster cluster(3, 1);
  ASSERT_TRUE(cluster.ready());
  auto store = storeFor(cluster.url(), 500ms);
  EventLoops loops(2);
  const std::vector<KnownGame> games = makeGames(3000);
  ASSERT_EQ(testing_support::addAll(*store, loops, games), std::vector<std::string>{});

  // Every game reached the replicas before their primary goes.
  std::size_t lost = cluster.size();
  const auto view = cluster.view();
  for (std::size_t i = 0; i < cluster.size() && lost == cluster.size(); ++i) {
    if (view[i].primary) lost = i;
  }
  ASSERT_TRUE(testing_support::waitUntil(10s, [&] {
    long replicated = 0;
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      if (!view[i].primary) replicated += std::stol(cluster.node(i).cli({"DBSIZE"}));
    }
    return replicated == 3000;
  }));
  cluster.node(lost).kill();

  // Calls for the lost primary's slots fail until a replica takes them
  // over; then they are served within 2 s, every game there.
  const auto slot = static_cast<std::uint16_t>(view[lost].slots.front().first);
  const std::size_t other = (lost + 1) % cluster.size();
  ASSERT_TRUE(testing_support::waitUntil(30s, [&] {
    const std::size_t owner = cluster.ownerOf(slot, other);
    return owner != lost && owner != cluster.size();
  }));
  ASSERT_TRUE(cluster.waitUntilOk());
  EXPECT_TRUE(testing_support::waitUntil(
      2s, [&] { return testing_support::findAll(*store, loops, games).empty(); }));
  EXPECT_EQ(testing_support::findAll(*store, loops, games), std::vector<std::string>{});
}

}  // namespace
