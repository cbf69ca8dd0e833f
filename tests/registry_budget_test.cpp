// The service binary with a bound on the bytes of its in-memory registry:
// a flood of creates with names of nearly 1 MiB from several connections
// goes round it many times, every create succeeds and the oldest games make
// room, and the process stays small. Without the option the bound is half
// the memory the process may use. With a time to live, games end by
// themselves and the memory they held goes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/resources.h"
#include "http/limits.h"
#include "registry/memory_store.h"
#include "support/lobby_requests.h"
#include "support/sanitized.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using testing_support::createRequest;
using testing_support::joinRequest;
using testing_support::replyBody;
using testing_support::sampleOf;
using testing_support::statusBytes;
using testing_support::statusOf;
using testing_support::tokenOf;
using testing_support::WireClient;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
using testing_support::kMiB;
using testing_support::kSanitized;

/// The registry's budget in the flood.
constexpr std::size_t kBudget = 64 * kMiB;
/// What the process holds beyond its games: code and libraries, the loops'
/// buffers, a body of nearly 1 MiB in flight on each flooding connection and
/// the copies made of it while it is decoded, the allocator's slack.
constexpr std::size_t kOverhead = 48 * kMiB;
constexpr int kFloodConnections = 4;
constexpr auto kFloodTime = 3s;

/// A large game's user name: the largest body the service reads.
constexpr std::size_t kLargeName =
    http::kMaxBodyBytes - std::string_view(R"({"username":"","gamename":"g"})").size();

std::string metricsPage(unsigned short port) {
  return replyBody(testing_support::exchange(port, testing_support::getRequest("/metrics")));
}

std::size_t countLines(const std::string& text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

struct Service : testing_support::ServiceOnFreePorts {
  explicit Service(std::vector<std::string> extra) : ServiceOnFreePorts(kBinary, extra) {}
};

TEST(RegistryBudget, AFloodOfLargeNamesForgetsTheOldestGamesAndRefusesNone) {
  Service service({"--max-registry-bytes", std::to_string(kBudget / kMiB) + "M"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  const pid_t pid = service.process->pid();

  std::vector<std::string> early;  // tokens of the first games
  {
    WireClient client(service.port);
    for (int i = 0; i < 20; ++i) {
      client.send(createRequest("pre", "game"));
      const std::string reply = client.readReply();
      ASSERT_EQ(statusOf(reply), 200) << reply;
      early.push_back(tokenOf(replyBody(reply)));
    }
  }
  const std::size_t before = statusBytes(pid, "VmRSS:");

  // The flood, each connection joining the game it has just made; and
  // meanwhile small games made and joined on a connection of their own.
  const std::string large = createRequest(std::string(kLargeName, 'n'), "g");
  std::atomic<int> created{0}, small{0};
  std::mutex mutex;  // guards failures and lastLarge
  std::vector<std::string> failures;
  std::vector<std::string> lastLarge;
  const auto deadline = std::chrono::steady_clock::now() + kFloodTime;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(mutex);
    if (failures.size() < 5) failures.push_back(std::move(what));
  };
  const auto createAndJoin = [&](WireClient& client, const std::string& request) {
    client.send(request);
    const std::string reply = client.readReply(10s);
    const std::string token = tokenOf(replyBody(reply));
    if (statusOf(reply) != 200 || token.size() != 32) {
      fail("create: " + reply.substr(0, 200));
      return std::string();
    }
    client.send(joinRequest(token));
    const std::string joined = client.readReply(10s);
    if (replyBody(joined) != replyBody(reply)) {
      fail("join of a game just made: " + joined.substr(0, 200));
      return std::string();
    }
    return token;
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kFloodConnections; ++c) {
    threads.emplace_back([&] {
      WireClient client(service.port);
      std::string token;
      while (std::chrono::steady_clock::now() < deadline) {
        token = createAndJoin(client, large);
        if (token.empty()) return;
        ++created;
      }
      std::lock_guard lock(mutex);
      lastLarge.push_back(token);
    });
  }
  threads.emplace_back([&] {
    WireClient client(service.port);
    while (std::chrono::steady_clock::now() < deadline) {
      if (createAndJoin(client, createRequest("s", "t")).empty()) return;
      ++small;
    }
  });
  std::size_t highest = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    highest = std::max(highest, statusBytes(pid, "VmRSS:"));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : threads) t.join();
  const std::size_t peak = statusBytes(pid, "VmHWM:");

  ASSERT_TRUE(service.process->running()) << service.process->err();
  ASSERT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(static_cast<std::size_t>(created.load()), kBudget / kMiB)
      << "the flood never went round the budget";
  EXPECT_GT(small.load(), 0);
  const double mib = static_cast<double>(kMiB);
  std::printf(
      "resident set: %.1f MiB before the flood, %.1f MiB at most while sampled, peak %.1f "
      "MiB; %d large games made\n",
      static_cast<double>(before) / mib, static_cast<double>(highest) / mib,
      static_cast<double>(peak) / mib, created.load());
  if (!kSanitized) {
    EXPECT_LT(highest, kBudget + kOverhead);
    EXPECT_LT(peak, kBudget + kOverhead);
  }

  // The newest games are there, the first ones have gone.
  WireClient client(service.port);
  for (const std::string& token : lastLarge) {
    client.send(joinRequest(token));
    EXPECT_EQ(tokenOf(replyBody(client.readReply(10s))), token);
  }
  for (const std::string& token : early) {
    client.send(joinRequest(token));
    EXPECT_EQ(replyBody(client.readReply()), R"({"state":"game_notfound_error"})");
  }

  // What the metrics say of it.
  const std::string page = metricsPage(service.metricsPort);
  EXPECT_EQ(sampleOf(page, "tavlora_registry_budget_bytes"), static_cast<double>(kBudget));
  EXPECT_LE(sampleOf(page, "tavlora_registry_bytes"), static_cast<double>(kBudget));
  EXPECT_GT(sampleOf(page, "tavlora_games_dropped_total"), 0.0);
  EXPECT_EQ(sampleOf(page, "tavlora_games_expired_total"), 0.0);
  EXPECT_EQ(
      sampleOf(page, R"(tavlora_http_requests_total{route="creategame",outcome="unavailable"})"),
      0.0);
  // One line says that the budget was reached, however many games went.
  EXPECT_EQ(countLines(service.process->err(), "budget"), 1u) << service.process->err();
}

TEST(RegistryBudget, WithoutTheOptionItIsHalfTheMemoryTheProcessMayUse) {
  const std::optional<std::uint64_t> half = host::defaultRegistryBudgetBytes();
  ASSERT_TRUE(half.has_value()) << "the memory of this machine cannot be read";
  Service service({});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  ASSERT_TRUE(service.process->waitUntilListening(service.metricsPort)) << service.process->err();
  EXPECT_EQ(sampleOf(metricsPage(service.metricsPort), "tavlora_registry_budget_bytes"),
            static_cast<double>(*half));
}

constexpr std::string_view kNotFound = R"({"state":"game_notfound_error"})";

/// Creates a game on `client`; its create reply's body.
std::string create(WireClient& client, std::string_view username, std::string_view gamename) {
  client.send(createRequest(username, gamename));
  return replyBody(client.readReply(10s));
}

std::string join(WireClient& client, std::string_view token) {
  client.send(joinRequest(token));
  return replyBody(client.readReply(10s));
}

TEST(GameExpiry, AGameIsGoneOnceItsTimeToLiveHasPassed) {
  Service service({"--game-ttl", "1s"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  WireClient client(service.port);
  const auto start = std::chrono::steady_clock::now();
  const std::string first = create(client, "alice", "first");
  std::this_thread::sleep_until(start + 500ms);
  const std::string second = create(client, "bob", "second");
  EXPECT_EQ(join(client, tokenOf(first)), first);
  EXPECT_EQ(join(client, tokenOf(second)), second);
  std::this_thread::sleep_until(start + 1200ms);
  EXPECT_EQ(join(client, tokenOf(first)), kNotFound);
  EXPECT_EQ(join(client, tokenOf(second)), second);
  std::this_thread::sleep_until(start + 1700ms);
  EXPECT_EQ(join(client, tokenOf(second)), kNotFound);
}

TEST(GameExpiry, ALongReplyIsWrittenWholeWhileItsGameExpires) {
  Service service({"--game-ttl", "1s"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  // Each '<' is written as six bytes: the reply goes out piece by piece.
  const std::string name(300000, '<');
  WireClient maker(service.port);
  const std::string record = create(maker, name, "g");
  ASSERT_EQ(tokenOf(record).size(), 32u) << record.substr(0, 200);

  WireClient reader(service.port, false, 4096);
  reader.send(joinRequest(tokenOf(record)));
  // Long enough for the game's generation to go while the reply waits.
  std::this_thread::sleep_for(2500ms);
  const std::string page = metricsPage(service.metricsPort);
  EXPECT_GE(sampleOf(page, "tavlora_games_expired_total"), 1.0) << "the generation is still there";
  EXPECT_EQ(replyBody(reader.readReply(10s)), record);
  EXPECT_EQ(join(maker, tokenOf(record)), kNotFound);
  EXPECT_TRUE(service.process->running());
}

TEST(GameExpiry, ASteadyLoadOfCreatesHoldsASteadyResidentSet) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers keep freed memory for themselves";
  Service service({"--game-ttl", "2s"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  const pid_t pid = service.process->pid();
  const auto start = std::chrono::steady_clock::now();
  // Four connections of a create each millisecond: 4,000 games a second.
  const auto deadline = start + 20s;
  std::atomic<bool> failed{false};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      WireClient client(service.port);
      // Games of about one second ago, joined again: younger than their time to live.
      std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> recent;
      const std::string names(1000, 'n');
      // At a steady rate, so that the games alive at any time are as many
      // however fast the machine is.
      for (auto next = start; !failed && next < deadline; next += 1ms) {
        std::this_thread::sleep_until(next);
        const std::string record = create(client, names, names);
        if (tokenOf(record).size() != 32) failed = true;
        ++created;
        recent.emplace_back(std::chrono::steady_clock::now(), record);
        while (!recent.empty() && std::chrono::steady_clock::now() - recent.front().first > 1s) {
          if (join(client, tokenOf(recent.front().second)) != recent.front().second) {
            failed = true;
          }
          recent.erase(recent.begin());
        }
      }
    });
  }
  std::this_thread::sleep_until(start + 5s);
  const std::size_t early = statusBytes(pid, "VmRSS:");
  for (auto& t : threads) t.join();
  const std::size_t late = statusBytes(pid, "VmRSS:");
  const double mib = static_cast<double>(kMiB);
  std::printf("resident set after 5 s: %.1f MiB, after 20 s: %.1f MiB; %d games made\n",
              static_cast<double>(early) / mib, static_cast<double>(late) / mib, created.load());
  EXPECT_FALSE(failed) << "a game younger than its time to live was not found";
  EXPECT_LT(late, early + early / 5 + 4 * kMiB);
  const std::string page = metricsPage(service.metricsPort);
  EXPECT_GT(sampleOf(page, "tavlora_games_expired_total"), created.load() / 2.0);
}

}  // namespace
