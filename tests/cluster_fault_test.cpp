// The Redis Cluster store against nodes that misbehave: seeds that never
// answer, a primary that hangs, stand-ins that redirect to ever-new nodes or
// name more primaries than any cluster has. None of them may hold start-up
// up for more than a timeout, stall a loop, or grow the store without bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registry/cluster_nodes.h"
#include "registry/cluster_replies.h"
#include "registry/cluster_store.h"
#include "registry/game_key.h"
#include "registry/hash_slot.h"
#include "registry/store_health.h"
#include "support/event_loops.h"
#include "support/external_process.h"
#include "support/fake_redis.h"
#include "support/loopback.h"
#include "support/redis_cluster.h"
#include "support/sanitized.h"
#include "support/stall_watch.h"
#include "support/store_load.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using registry::ClusterStore;
using registry::Status;
using testing_support::EventLoops;
using testing_support::FakeRedis;
using testing_support::KnownGame;
using testing_support::RedisCluster;

constexpr auto kSlack = 400ms;

/// A socket on 127.0.0.1 that listens and never accepts: connections to it
/// are made by the kernel, and nothing ever answers on them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    socklen_t size = testing_support::loopbackAddress(0, false, address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

/// A port bound on every address and never listened on: no other process
/// can take it, so a connection to any 127.x.y.z on it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

/// The `n`th of 16 million loopback addresses, 127.0.0.2 and on.
std::string loopbackHost(std::size_t n) {
  n = n % ((1u << 24) - 2) + 2;
  return "127." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

/// The lines a store logs.
struct LogLines {
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::size_t containing(std::string_view text) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }
  registry::StoreLog sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
};

std::unique_ptr<ClusterStore> storeFor(const std::string& text, std::chrono::milliseconds timeout,
                                       LogLines& log) {
  std::string error;
  const auto url = registry::parseRedisUrl(text, error);
  EXPECT_TRUE(url) << error;
  registry::RemoteStoreOptions options{timeout, {}};
  options.log = log.sink();
  return std::make_unique<ClusterStore>(*url, std::move(options));
}

/// The name of the command a stand-in was sent ("CLUSTER", "SET", ...).
std::string_view commandName(const registry::Reply& command) {
  return command.elements.empty() ? std::string_view() : command.elements[0].text();
}

/// The slot of the key of a SET or GET a stand-in was sent.
std::uint16_t keySlot(const registry::Reply& command) {
  return command.elements.size() < 2 ? 0 : registry::hashSlot(command.elements[1].text());
}

/// A CLUSTER SLOTS reply: each range and its primary.
std::string slotsReply(const std::vector<registry::SlotRange>& ranges) {
  std::string text = "*" + std::to_string(ranges.size()) + "\r\n";
  for (const registry::SlotRange& range : ranges) {
    const std::string& host = range.primary.host;
    text += "*3\r\n:" + std::to_string(range.first) + "\r\n:" + std::to_string(range.last) +
            "\r\n*3\r\n$" + std::to_string(host.size()) + "\r\n" + host +
            "\r\n:" + std::to_string(range.primary.port) + "\r\n$4\r\nnode\r\n";
  }
  return text;
}

registry::NodeAddress local(unsigned short port) {
  return {"127.0.0.1", port};
}

/// A game whose key falls in [first, last].
KnownGame gameInSlots(std::uint16_t first, std::uint16_t last) {
  for (;;) {
    KnownGame game = testing_support::makeGame();
    const std::uint16_t slot = registry::hashSlot(registry::GameKey(game.token).view());
    if (slot >= first && slot <= last) return game;
  }
}

/// How many CLUSTER SLOTS every node of the cluster has answered.
long clusterSlotsCalls(RedisCluster& cluster) {
  long calls = 0;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const std::string stats = cluster.node(i).cli({"INFO", "commandstats"});
    static constexpr std::string_view kField = "cmdstat_cluster|slots:calls=";
    const std::size_t line = stats.find(kField);
    if (line != std::string::npos) calls += std::stol(stats.substr(line + kField.size()));
  }
  return calls;
}

/// The process's resident set.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// A few thousand calls on every loop at once: how many a second, and what
/// the load saw.
struct Phase {
  double callsPerSecond = 0;
  testing_support::LoadReport report;
};

Phase runPhase(registry::Store& store, EventLoops& loops, std::size_t callsPerWorker) {
  const Clock::time_point start = Clock::now();
  testing_support::StoreLoad load(store, loops,
                                  {.workersPerLoop = 8, .callsPerWorker = callsPerWorker});
  Phase phase;
  phase.report = load.finish();
  const std::chrono::duration<double> took = Clock::now() - start;
  phase.callsPerSecond = static_cast<double>(phase.report.calls) / took.count();
  return phase;
}

/// A map of `count` primaries, one run of slots each, `first` the number of
/// the first one's address.
std::vector<registry::SlotRange> spreadOver(std::size_t count, std::size_t first = 0) {
  std::vector<registry::SlotRange> ranges;
  const std::size_t per = registry::kClusterSlots / count;
  for (std::size_t i = 0; i < count; ++i) {
    const auto from = static_cast<std::uint16_t>(i * per);
    const auto to =
        static_cast<std::uint16_t>(i + 1 == count ? registry::kClusterSlots - 1 : from + per - 1);
    ranges.push_back({from, to, {loopbackHost(first + i), 7000}});
  }
  return ranges;
}

TEST(ClusterNodes, LetsGoOfNodesNoSlotNamesOnceNoCallHoldsThemAndStaysWithinItsCap) {
  using registry::ClusterNodes;
  boost::asio::io_context context(1);
  registry::ClusterSettings settings;
  settings.seeds = {{"seed.example", 7000}};
  settings.timeout = std::chrono::milliseconds(1000);
  const auto shared = std::make_shared<registry::ClusterShared>(settings, registry::StoreLog());
  ClusterNodes nodes(context.get_executor(), shared);
  EXPECT_EQ(nodes.nodes(), 1u);

  // Three primaries; a call holds the first one's connection.
  EXPECT_EQ(nodes.install(spreadOver(3)), 0u);
  EXPECT_EQ(nodes.nodes(), 4u);
  EXPECT_EQ(nodes.mappedSlots(), registry::kClusterSlots);
  std::shared_ptr<registry::RedisConnection> held = nodes.forSlot(0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->address(), (registry::NodeAddress{loopbackHost(0), 7000}));
  EXPECT_TRUE(nodes.forSlot(registry::kClusterSlots - 1));
  EXPECT_EQ(nodes.connections(), 2u);

  // The next map names three others: the old ones go, the seed stays, and
  // the held connection is kept, open, until the call lets it go.
  EXPECT_EQ(nodes.install(spreadOver(3, 100)), 0u);
  EXPECT_EQ(nodes.nodes(), 4u);
  EXPECT_FALSE(nodes.find({loopbackHost(0), 7000}));
  EXPECT_TRUE(nodes.find({"seed.example", 7000}));
  EXPECT_EQ(nodes.forSlot(0)->address(), (registry::NodeAddress{loopbackHost(100), 7000}));
  nodes.mapSources();                       // a sweep: the unheld one is closed, not yet destroyed
  EXPECT_EQ(nodes.connections(), 2u + 4u);  // two let go, the three primaries and the seed
  EXPECT_EQ(held.use_count(), 2);
  held.reset();
  nodes.mapSources();  // closes the one the call held
  std::this_thread::sleep_for(1100ms);
  nodes.mapSources();  // destroys both, closed long enough ago
  EXPECT_EQ(nodes.connections(), 4u);

  // More primaries than the table keeps: the rest have no node, and no
  // redirect brings one more in.
  const std::size_t room = ClusterNodes::kMaxNodes - 1;
  const std::size_t unplaced = nodes.install(spreadOver(2048, 1000));
  EXPECT_EQ(nodes.nodes(), ClusterNodes::kMaxNodes);
  EXPECT_EQ(nodes.mappedSlots(), room * 8);
  EXPECT_EQ(unplaced, registry::kClusterSlots - room * 8);
  EXPECT_FALSE(nodes.add({"one-more.example", 7000}));
  EXPECT_LE(nodes.mapSources().size(), ClusterNodes::kMaxPrimariesAsked + 1);
  EXPECT_LE(nodes.connections(), ClusterNodes::kMaxConnections);
  nodes.closeAll();
}

TEST(ClusterFaults, SilentSeedsHoldStartUpUpForAMomentAndAreLoggedOnce) {
  RedisCluster cluster(3);
  ASSERT_TRUE(cluster.ready());
  const std::string nodes = cluster.url().substr(std::string("redis-cluster://").size());
  constexpr auto kTimeout = 1000ms;  // the service's default
  const struct {
    std::string name;
    std::size_t listeners;  // seeds that accept no connection
    std::size_t mute;       // seeds that accept and never reply
  } cases[] = {
      {"one seed that accepts nothing", 1, 0},
      {"three seeds that accept nothing", 3, 0},
      {"three seeds that never reply", 0, 3},
      {"eight silent seeds of both kinds", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<SilentListener>> listeners;
    std::vector<std::unique_ptr<FakeRedis>> mute;
    std::vector<unsigned short> silent;
    for (std::size_t i = 0; i < c.listeners; ++i) {
      listeners.push_back(std::make_unique<SilentListener>());
      silent.push_back(listeners.back()->port());
    }
    for (std::size_t i = 0; i < c.mute; ++i) {
      mute.push_back(std::make_unique<FakeRedis>(testing_support::FakeScript{}));
      silent.push_back(mute.back()->port());
    }
    std::string url = "redis-cluster://";
    for (const unsigned short port : silent) url += "127.0.0.1:" + std::to_string(port) + ",";
    url += nodes;
    EventLoops loops(4);
    LogLines log;
    const long mapsBefore = clusterSlotsCalls(cluster);

    // As the service starts: the store, its probe, then each loop's first call.
    const Clock::time_point start = Clock::now();
    auto store = storeFor(url, kTimeout, log);
    EXPECT_EQ(store->probe().cause, "");
    const auto probed = Clock::now() - start;
    EXPECT_TRUE(testing_support::timeToServe(*store, loops, kTimeout + kSlack))
        << "some loop got no kOk";
    const auto served = Clock::now() - start;
    const auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    RecordProperty(c.name + ": probe ms", ms(probed));
    RecordProperty(c.name + ": first kOk on every loop ms", ms(served));
    EXPECT_LT(probed, kTimeout + kSlack);
    EXPECT_LT(served, kTimeout + kSlack);
    // The probe's read of the map served every loop: one CLUSTER SLOTS, or
    // two when a slow machine made the probe ask the next node too.
    EXPECT_LE(clusterSlotsCalls(cluster) - mapsBefore, 2);
    for (const unsigned short port : silent) {
      EXPECT_EQ(log.containing("seed 127.0.0.1:" + std::to_string(port) + " gives no slot map"), 1u)
          << testing::PrintToString(log.all());
    }
    EXPECT_EQ(log.all().size(), silent.size()) << testing::PrintToString(log.all());
  }
}

TEST(ClusterFaults, AHungPrimaryDelaysAMapReadByAMomentNotATimeout) {
  // The first map puts slot 0 to 99 on a primary that hangs and the rest on
  // one that refuses connections; the next puts every slot on the stand-in.
  constexpr auto kTimeout = 1000ms;
  SilentListener hung;
  RefusingPort refusing;
  std::atomic<int> mapsRead{0};
  std::unique_ptr<FakeRedis> fake;
  fake = std::make_unique<FakeRedis>(testing_support::FakeScript{
      .reply = [&](std::size_t, std::size_t, const registry::Reply& command) -> std::string {
        const std::string_view name = commandName(command);
        if (name == "CLUSTER") {
          if (mapsRead++ == 0) {
            return slotsReply({{0, 99, local(hung.port())}, {100, 16383, local(refusing.port())}});
          }
          return slotsReply({{0, 16383, local(fake->port())}});
        }
        if (name == "AUTH") return "+OK\r\n";
        if (name == "ECHO") {
          const std::string_view text = command.elements[1].text();
          return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
        }
        return name == "SET" ? "+OK\r\n" : "$-1\r\n";
      }});
  // A silent seed first, and a password, which no log line may show.
  SilentListener silentSeed;
  LogLines log;
  auto store =
      storeFor("redis-cluster://tavlora:s3cret@127.0.0.1:" + std::to_string(silentSeed.port()) +
                   ",127.0.0.1:" + std::to_string(fake->port()),
               kTimeout, log);
  ASSERT_EQ(store->probe().cause, "");
  EXPECT_EQ(log.containing("seed 127.0.0.1:" + std::to_string(silentSeed.port())), 1u)
      << testing::PrintToString(log.all());
  EventLoops loops(1);

  // Calls wait on the hung primary while the map that drops it comes.
  std::vector<KnownGame> hungGames;  // the calls' views point into them
  for (int i = 0; i < 4; ++i) hungGames.push_back(gameInSlots(0, 99));
  std::vector<std::future<Status>> waiting;
  for (const KnownGame& game : hungGames) {
    waiting.push_back(boost::asio::co_spawn(loops[0], store->add(game.token, "", "", game.json),
                                            boost::asio::use_future));
  }
  const KnownGame game = gameInSlots(100, 16383);
  const auto add = [&] {
    return loops.run<Status>(0, [&] { return store->add(game.token, "", "", game.json); });
  };
  EXPECT_EQ(add(), Status::kUnavailable);
  const Clock::time_point failed = Clock::now();
  EXPECT_TRUE(testing_support::waitUntil(2s, [&] { return add() == Status::kOk; }));
  EXPECT_LT(Clock::now() - failed, kTimeout / 2) << "the map read waited on the hung primary";
  EXPECT_GE(mapsRead.load(), 2);

  // The calls on the node the map let go end as calls do, at their timeout.
  for (auto& call : waiting) {
    ASSERT_EQ(call.wait_for(kTimeout + kSlack), std::future_status::ready);
    EXPECT_EQ(call.get(), Status::kUnavailable);
  }
  EXPECT_EQ(log.containing("s3cret"), 0u) << testing::PrintToString(log.all());
}

TEST(ClusterFaults, RedirectsToEverNewNodesKeepMemoryAndThroughputSteady) {
  // Every slot is the stand-in's by the map, and it sends every call to a
  // node never named before, on a port that refuses connections.
  constexpr auto kTimeout = 300ms;
  RefusingPort refusing;
  std::atomic<std::size_t> redirects{0};
  std::unique_ptr<FakeRedis> fake;
  fake = std::make_unique<FakeRedis>(testing_support::FakeScript{
      .reply = [&](std::size_t, std::size_t, const registry::Reply& command) -> std::string {
        if (commandName(command) == "CLUSTER") return slotsReply({{0, 16383, local(fake->port())}});
        return "-MOVED " + std::to_string(keySlot(command)) + " " + loopbackHost(redirects++) +
               ":" + std::to_string(refusing.port()) + "\r\n";
      }});
  LogLines log;
  auto store = storeFor("redis-cluster://127.0.0.1:" + std::to_string(fake->port()), kTimeout, log);
  ASSERT_EQ(store->probe().cause, "");
  EventLoops loops(2);

  runPhase(*store, loops, 100);  // connections and buffers made
  const Phase first = runPhase(*store, loops, 250);
  const std::size_t residentAfterFirst = residentBytes();
  const Phase middle = runPhase(*store, loops, 1500);
  const Phase last = runPhase(*store, loops, 250);
  const std::size_t residentAfterLast = residentBytes();
  RecordProperty("first_calls_per_second", std::to_string(first.callsPerSecond));
  RecordProperty("last_calls_per_second", std::to_string(last.callsPerSecond));
  RecordProperty("resident_mib_after_first",
                 std::to_string(residentAfterFirst / testing_support::kMiB));
  RecordProperty("resident_mib_after_last",
                 std::to_string(residentAfterLast / testing_support::kMiB));

  for (const Phase* phase : {&first, &middle, &last}) {
    EXPECT_EQ(phase->report.unavailable, phase->report.calls);
    EXPECT_EQ(phase->report.wrong, std::vector<std::string>{});
    EXPECT_LT(phase->report.slowest, kTimeout + kSlack);
  }
  EXPECT_GT(redirects.load(), 30000u);
  // A table that grew with every redirect took a fifth of the first rate by
  // the end; a machine busy with other tests can halve a phase on its own.
  EXPECT_GT(last.callsPerSecond, first.callsPerSecond / 3)
      << first.callsPerSecond << " calls a second at first, " << last.callsPerSecond << " at last";
  if (!testing_support::kSanitized) {
    EXPECT_LT(residentAfterLast, residentAfterFirst + 16 * testing_support::kMiB)
        << residentAfterFirst / testing_support::kMiB << " MiB after the first calls, "
        << residentAfterLast / testing_support::kMiB << " MiB after the last";
  }
  EXPECT_LT(log.all().size(), 10u) << testing::PrintToString(log.all());
}

TEST(ClusterFaults, AMapOfSixteenThousandPrimariesStallsNoLoopAndIsCapped) {
  // One primary a slot, each at its own address, all of them refusing.
  constexpr auto kTimeout = 300ms;
  RefusingPort refusing;
  std::vector<registry::SlotRange> ranges;
  for (std::uint16_t slot = 0; slot < registry::kClusterSlots; ++slot) {
    ranges.push_back({slot, slot, {loopbackHost(slot), refusing.port()}});
  }
  const std::string map = slotsReply(ranges);
  std::atomic<std::size_t> mapsRead{0};
  FakeRedis fake({.reply = [&](std::size_t, std::size_t, const registry::Reply&) {
    ++mapsRead;
    return map;
  }});
  LogLines log;
  auto store = storeFor("redis-cluster://127.0.0.1:" + std::to_string(fake.port()), kTimeout, log);
  const std::string cause = store->probe().cause;
  EXPECT_NE(cause.find("of 16384 slots"), std::string::npos) << cause;
  EventLoops loops(4);
  testing_support::StallWatch stalls(loops);

  // Long enough for each loop to call most of the primaries it keeps.
  const std::size_t residentAtStart = residentBytes();
  runPhase(*store, loops, 3000);
  const Phase phase = runPhase(*store, loops, 3000);
  const std::size_t residentAfter = residentBytes();
  RecordProperty("resident_mib_at_start", std::to_string(residentAtStart / testing_support::kMiB));
  RecordProperty("resident_mib_after", std::to_string(residentAfter / testing_support::kMiB));

  EXPECT_EQ(phase.report.unavailable, phase.report.calls);
  EXPECT_LT(phase.report.slowest, kTimeout + kSlack);
  EXPECT_GT(mapsRead.load(), 4u) << "the loops must read the map again and again";
  const std::chrono::milliseconds stall = stalls.finish();
  RecordProperty("longest_stall_ms", std::to_string(stall.count()));
  EXPECT_LT(stall, testing_support::kSanitized ? 500ms : 200ms);
  if (!testing_support::kSanitized) {
    // Each loop has made connections to most of the primaries it keeps by now
    // (some 20 KiB each): four loops of 1,024 nodes, not of 16,384.
    EXPECT_LT(residentAfter, residentAtStart + 160 * testing_support::kMiB)
        << residentAtStart / testing_support::kMiB << " MiB at first, then "
        << residentAfter / testing_support::kMiB;
  }
  EXPECT_EQ(log.containing("more primaries than the 1024 nodes a loop keeps"), 1u)
      << testing::PrintToString(log.all());
}

TEST(ClusterFaults, HealthChecksSayWhichPrimaryWentAndWhenItCameBack) {
  testing_support::RedisCluster cluster(3);
  ASSERT_TRUE(cluster.ready());
  LogLines log;
  auto store = storeFor(cluster.url(), 500ms, log);
  ASSERT_EQ(store->probe().cause, "");
  registry::StoreHealth health(*store, log.sink(), true);
  const std::string node = "node 127.0.0.1:" + std::to_string(cluster.node(1).port());
  EXPECT_TRUE(testing_support::waitUntil(3s, [&] { return health.ready(); }));
  cluster.node(1).pause();
  EXPECT_TRUE(testing_support::waitUntil(3s, [&] { return !health.ready(); }));
  EXPECT_TRUE(testing_support::waitUntil(3s, [&] {
    return log.containing(node + " does not answer") == 1;
  })) << testing::PrintToString(log.all());
  std::this_thread::sleep_for(2s);
  cluster.node(1).resume();
  EXPECT_TRUE(testing_support::waitUntil(3s, [&] { return health.ready(); }));
  EXPECT_TRUE(testing_support::waitUntil(3s, [&] {
    return log.containing(node + " answers again, after ") == 1;
  })) << testing::PrintToString(log.all());
  // Only the primary that went is named, once each way.
  EXPECT_EQ(log.containing("does not answer"), 1u) << testing::PrintToString(log.all());
  EXPECT_EQ(log.containing("answers again"), 1u) << testing::PrintToString(log.all());
}

}  // namespace
