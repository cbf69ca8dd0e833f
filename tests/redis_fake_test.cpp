// The single-server Redis store against a stand-in server that answers with
// whatever bytes a test chooses: nothing it sends counts as an answer it is
// not, stalls a loop, or keeps the store from serving once a real server
// takes the port.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registry/redis_reply.h"
#include "registry/redis_store.h"
#include "support/event_loops.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/store_load.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using registry::Status;
using testing_support::always;
using testing_support::EventLoops;
using testing_support::randomBytes;

constexpr auto kTimeout = 300ms;
constexpr auto kSlack = 400ms;

/// The longest each loop went without running a 10 ms timer's handler, late
/// by more than its period, while the object lived.
class StallWatch {
 public:
  explicit StallWatch(EventLoops& loops) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      done_.push_back(boost::asio::co_spawn(loops[i], tick(), boost::asio::use_future));
    }
  }
  std::chrono::milliseconds finish() {
    stopping_ = true;
    for (auto& f : done_) f.get();
    return std::chrono::milliseconds(worst_.load());
  }

 private:
  boost::asio::awaitable<void> tick() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stopping_) {
      const Clock::time_point due = Clock::now() + 10ms;
      timer.expires_at(due);
      co_await timer.async_wait(boost::asio::use_awaitable);
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due);
      long long seen = worst_.load();
      while (late.count() > seen && !worst_.compare_exchange_weak(seen, late.count())) {
      }
    }
  }
  std::atomic<bool> stopping_{false};
  std::atomic<long long> worst_{0};
  std::vector<std::future<void>> done_;
};

struct Case {
  std::string name;
  testing_support::FakeScript script;
  /// What the store's observer is told of the first call.
  registry::StoreFailure failure;
  /// What it may be told instead, on a slow machine.
  std::optional<registry::StoreFailure> orFailure = std::nullopt;
};

/// Drives the store at the stand-in, then at a real server on its port.
void expectUnavailableThenRecovery(const Case& c) {
  SCOPED_TRACE(c.name);
  auto fake = std::make_unique<testing_support::FakeRedis>(c.script);
  const unsigned short port = fake->port();
  std::string error;
  const auto url = registry::parseRedisUrl("redis://127.0.0.1:" + std::to_string(port), error);
  std::mutex mutex;
  std::vector<std::pair<Status, registry::StoreFailure>> observed;  // guarded by mutex
  registry::RedisStore store(
      *url, {kTimeout, [&](registry::Operation, Status status, registry::StoreFailure failure,
                           std::chrono::nanoseconds) {
               std::lock_guard lock(mutex);
               observed.emplace_back(status, failure);
             }});
  EventLoops loops(2);
  const testing_support::KnownGame game = testing_support::makeGame();
  EXPECT_EQ(loops.run<Status>(0, [&] { return store.add(game.token, "", "", game.json); }),
            Status::kUnavailable);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(observed.size(), 1u);
    const registry::StoreFailure told = observed.front().second;
    EXPECT_TRUE(told == c.failure || told == c.orFailure) << static_cast<int>(told);
  }
  StallWatch stalls(loops);
  testing_support::StoreLoad load(store, loops, {.workersPerLoop = 4, .callsPerWorker = 3});
  const testing_support::LoadReport report = load.finish();
  EXPECT_EQ(report.calls, 2u * 4u * 3u);
  EXPECT_EQ(report.wrong, std::vector<std::string>{});
  EXPECT_EQ(report.stored.size(), 0u);
  EXPECT_EQ(report.unavailable, report.calls);
  EXPECT_LT(report.slowest, kTimeout + kSlack);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(observed.size(), 1 + report.calls);
    for (const auto& [status, failure] : observed) {
      EXPECT_EQ(status, Status::kUnavailable);
      EXPECT_NE(static_cast<int>(failure), static_cast<int>(registry::StoreFailure::kNone));
    }
  }
  EXPECT_NE(store.probe(), "");

  fake.reset();
  testing_support::RedisServer server({.port = port});
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(testing_support::timeToServe(store, loops, 2s)) << "no loop served within 2 s";
  EXPECT_LT(stalls.finish(), 200ms);
}

TEST(RedisStoreFaults, TakesNoWellFormedWrongReplyForAnAnswer) {
  using enum registry::StoreFailure;
  const Case cases[] = {
      {"an error reply",
       {.reply = always("-OOM command not allowed when used memory > 'maxmemory'.\r\n")},
       kErrorReply},
      {"an integer", {.reply = always(":1\r\n")}, kBadReply},
      {"an array", {.reply = always("*1\r\n$2\r\nOK\r\n")}, kBadReply},
      {"a status other than OK", {.reply = always("+QUEUED\r\n")}, kBadReply},
      {"no reply at all", {.reply = always("")}, kTimeout},
  };
  for (const Case& c : cases) expectUnavailableThenRecovery(c);
}

TEST(RedisStoreFaults, SurvivesAnyBytesInPlaceOfAReply) {
  using enum registry::StoreFailure;
  const Case cases[] = {
      {"text that is no reply", {.reply = always("hello there\r\n")}, kBadReply},
      {"a reply cut off by the close of the connection",
       {.reply = always("$100\r\nabc"), .closeAfterReply = true},
       kConnection},
      {"a connection closed at once", {.closeOnAccept = true}, kConnection},
      {"a bulk string announced larger than any game",
       {.reply = always("$2000000000\r\n")},
       kTimeout},
      {"a bulk string without end",
       {.reply = always("$2000000000\r\n"), .flood = true},
       kBadReply,
       kTimeout},
      {"arrays nested deeper than the reader takes",
       {.reply = always("*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n")},
       kBadReply},
      {"an array of two thousand million elements",
       {.reply = always("*2000000000\r\n")},
       kBadReply},
      {"random bytes, seed 1", {.reply = randomBytes(1)}, kBadReply},
      {"random bytes, seed 2", {.reply = randomBytes(2)}, kBadReply},
      {"random bytes, seed 3", {.reply = randomBytes(3)}, kBadReply},
  };
  for (const Case& c : cases) expectUnavailableThenRecovery(c);
}

TEST(RedisStoreFaults, StartsAfreshWhenAConnectionFallsSilent) {
  // The first connection never answers, as when the server's host is cut
  // off without a word; a later one answers as Redis does.
  testing_support::FakeRedis fake(
      {.reply = [](std::size_t connection, std::size_t, const registry::Reply& command) {
        if (connection == 0) return std::string();
        const std::string_view name = command.elements.empty() ? "" : command.elements[0].text();
        if (name == "ECHO" && command.elements.size() == 2) {
          const std::string_view text = command.elements[1].text();
          return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
        }
        return std::string(name == "SET" ? "+OK\r\n" : name == "PING" ? "+PONG\r\n" : "$-1\r\n");
      }});
  std::string error;
  const auto url =
      registry::parseRedisUrl("redis://127.0.0.1:" + std::to_string(fake.port()), error);
  registry::RedisStore store(*url, {kTimeout, {}});
  EventLoops loops(1);
  // One call at a time, so that no later call shows the first one stuck.
  const auto start = Clock::now();
  const testing_support::KnownGame game = testing_support::makeGame();
  const Status first =
      loops.run<Status>(0, [&] { return store.add(game.token, "", "", game.json); });
  EXPECT_EQ(first, Status::kUnavailable);
  EXPECT_LT(Clock::now() - start, kTimeout + kSlack);
  EXPECT_TRUE(testing_support::timeToServe(store, loops, 2s))
      << "still waiting on the silent connection";
}

}  // namespace
