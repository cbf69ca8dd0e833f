// The single-server Redis store against a stand-in server that answers with
// whatever bytes a test chooses: nothing it sends counts as an answer it is
// not, stalls a loop, or keeps the store from serving once a real server
// takes the port.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registry/game_key.h"
#include "registry/redis_reply.h"
#include "registry/redis_store.h"
#include "support/event_loops.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/sanitized.h"
#include "support/stall_watch.h"
#include "support/store_load.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using registry::Status;
using testing_support::always;
using testing_support::EventLoops;
using testing_support::kMiB;
using testing_support::randomBytes;

constexpr auto kTimeout = 300ms;
constexpr auto kSlack = 400ms;

struct Case {
  std::string name;
  testing_support::FakeScript script;
  /// What the store's observer is told of the first call.
  registry::CallError failure;
  /// What it may be told instead, on a slow machine.
  std::optional<registry::CallError> orFailure = std::nullopt;
};

/// Drives the store at the stand-in, then at a real server on its port.
void expectUnavailableThenRecovery(const Case& c) {
  SCOPED_TRACE(c.name);
  auto fake = std::make_unique<testing_support::FakeRedis>(c.script);
  const unsigned short port = fake->port();
  std::string error;
  const auto url = registry::parseRedisUrl("redis://127.0.0.1:" + std::to_string(port), error);
  std::mutex mutex;
  std::vector<std::pair<Status, registry::CallError>> observed;  // guarded by mutex
  registry::RedisStore store(
      *url, {kTimeout, [&](registry::Operation, Status status, registry::CallError failure,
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
    const registry::CallError told = observed.front().second;
    EXPECT_TRUE(told == c.failure || told == c.orFailure) << static_cast<int>(told);
  }
  testing_support::StallWatch stalls(loops);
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
      EXPECT_NE(static_cast<int>(failure), static_cast<int>(registry::CallError::kNone));
    }
  }
  EXPECT_NE(store.probe().cause, "");

  fake.reset();
  testing_support::RedisServer server({.port = port});
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(testing_support::timeToServe(store, loops, 2s)) << "no loop served within 2 s";
  EXPECT_LT(stalls.finish(), 200ms);
}

TEST(RedisStoreFaults, TakesNoWellFormedWrongReplyForAnAnswer) {
  using enum registry::CallError;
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
  using enum registry::CallError;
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

/// `text` `times` times over.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

/// A figure of /proc/self/status, in bytes.
std::size_t statusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

/// How far the process's peak resident set rose above its resident set at
/// the object's making.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    before_ = statusBytes("VmRSS:");
  }
  std::size_t bytes() const {
    const std::size_t peak = statusBytes("VmHWM:");
    return peak > before_ ? peak - before_ : 0;
  }

 private:
  std::size_t before_ = 0;
};

TEST(RedisStoreFaults, HoldsItsMemoryBoundedWhateverTheServerSends) {
  using registry::ReplyReader;
  constexpr unsigned kLoops = 2;
  // Arrays that announce a million elements each, as deep as the reader goes.
  const std::string arrays = repeated("*1048576\r\n", 7);
  const struct {
    std::string name;
    testing_support::FakeScript script;
    unsigned workersPerLoop;
    std::size_t bound;  // of the peak resident set's growth
  } cases[] = {
      {"arrays of a million elements nested eight deep",
       {.reply = always(repeated("*1048576\r\n", 8))},
       4,
       16 * kMiB},
      {"arrays nested seven deep, then elements without end",
       {.reply = always(arrays), .flood = true, .floodBytes = ":1\r\n"},
       4,
       kLoops * ReplyReader::kMaxReplyBytes + 16 * kMiB},
      {"a bulk string without end",
       {.reply = always("$2000000000\r\n"), .flood = true},
       4,
       kLoops * ReplyReader::kMaxPendingBytes + 16 * kMiB},
      {"arrays while no call waits",
       {.reply = testing_support::redisLike(), .afterReplies = arrays + repeated(":1\r\n", 250000)},
       1,
       16 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FakeRedis fake(c.script);
    std::string error;
    const auto url =
        registry::parseRedisUrl("redis://127.0.0.1:" + std::to_string(fake.port()), error);
    registry::RedisStore store(*url, {kTimeout, {}});
    EventLoops loops(kLoops);
    const PeakGrowth growth;
    testing_support::StoreLoad load(store, loops,
                                    {.workersPerLoop = c.workersPerLoop, .callsPerWorker = 20});
    const testing_support::LoadReport report = load.finish();
    EXPECT_EQ(report.wrong, std::vector<std::string>{});
    EXPECT_LT(report.slowest, kTimeout + kSlack);
    EXPECT_GT(fake.accepted(), kLoops) << "no connection was dropped";
    if (!testing_support::kSanitized) {
      EXPECT_LT(growth.bytes(), c.bound) << growth.bytes() / kMiB << " MiB";
    }
  }
}

/// `inner`'s answers, but every seventh SET refused as a full Redis does.
testing_support::FakeReply refusingSomeSets(testing_support::FakeReply inner) {
  return [inner](std::size_t c, std::size_t n, const registry::Reply& command) {
    if (command.elements[0].text() == "SET" && n % 7 == 0) {
      return std::string("-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    }
    return inner(c, n, command);
  };
}

TEST(RedisStoreFaults, AnswersNoCallWithTheReplyToAnother) {
  // A server that sends one reply too many puts every later reply in the
  // place of another command's: a join would get another game, or none, and
  // a create the acknowledgement of a write that failed.
  const testing_support::KnownGame other = testing_support::makeGame();
  const std::string otherRecord =
      "$" + std::to_string(other.json.size()) + "\r\n" + other.json + "\r\n";
  const struct {
    std::string name;
    std::string extra;  // "" repeats the reply before
  } cases[] = {
      {"the reply before, again", ""},
      {"an OK", "+OK\r\n"},
      {"a nil", "$-1\r\n"},
      {"another game's record", otherRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = std::make_shared<std::map<std::string, std::string, std::less<>>>();
    testing_support::FakeRedis fake(
        {.reply = testing_support::oneReplyTooMany(
             refusingSomeSets(testing_support::redisLike(values)), 300, c.extra)});
    std::string error;
    const auto url =
        registry::parseRedisUrl("redis://127.0.0.1:" + std::to_string(fake.port()), error);
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
    registry::RemoteStoreOptions options{kTimeout, {}};
    options.log = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    registry::RedisStore store(*url, options);
    EventLoops loops(2);
    testing_support::StoreLoad load(store, loops, {.workersPerLoop = 16, .callsPerWorker = 100});
    const testing_support::LoadReport report = load.finish();
    EXPECT_EQ(report.calls, 2u * 16u * 100u);
    EXPECT_EQ(report.wrong, std::vector<std::string>{});
    EXPECT_LT(report.slowest, kTimeout + kSlack);
    EXPECT_GT(report.stored.size(), report.calls / 4);
    // Each acknowledged game is where its own SET put it.
    std::vector<std::string> lost;
    for (const testing_support::KnownGame& game : report.stored) {
      const auto found = values->find(registry::GameKey(game.token).view());
      if (found == values->end() || found->second != game.json) lost.push_back(game.token);
    }
    EXPECT_EQ(lost, std::vector<std::string>{});
    // Each connection that went out of step was dropped, and said so once.
    std::lock_guard lock(mutex);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), fake.accepted());
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("the connection is dropped and made again"), std::string::npos) << line;
    }
  }
}

}  // namespace
