// One loop's connection to a server that never answers: each call ends at its
// own deadline, whatever the order the calls came in, and closing the
// connection ends the calls still waiting at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/loop_state.h"
#include "registry/redis_connection.h"
#include "registry/wakeup.h"
#include "support/event_loops.h"
#include "support/fake_redis.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using registry::CallError;
using registry::Clock;
using registry::RedisConnection;

constexpr std::string_view kPing[] = {"PING"};
/// How late a call may end after its deadline on a busy machine.
constexpr auto kSlack = 250ms;

/// The connection kept as the stores keep theirs: with the loop, so that it
/// goes before the loop's sockets and timers do.
struct HeldConnection final : registry::LoopState {
  HeldConnection(const asio::any_io_executor& executor,
                 const std::shared_ptr<const registry::NodeSettings>& settings)
      : connection(executor, settings) {}
  void shutdown() noexcept override { connection.close(); }
  RedisConnection connection;
};

std::shared_ptr<const registry::NodeSettings> settingsFor(unsigned short port,
                                                          std::chrono::milliseconds timeout) {
  auto settings = std::make_shared<registry::NodeSettings>();
  settings->address = {"127.0.0.1", port};
  settings->timeout = timeout;
  return settings;
}

/// How one call ended, from the time the calls began.
struct Ended {
  std::chrono::milliseconds after{};
  bool answered = true;
  CallError failure = CallError::kNone;
};

/// Calls PING on `connection` once for each of `deadlines`, in that order and
/// all at once, and, after `closeAfter` when it is set, closes it.
asio::awaitable<std::vector<Ended>> callTogether(
    RedisConnection& connection, std::vector<std::chrono::milliseconds> deadlines,
    std::optional<std::chrono::milliseconds> closeAfter) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  struct Round {
    explicit Round(const asio::any_io_executor& executor) : done(executor) {}
    std::vector<Ended> ended;
    std::size_t left = 0;
    registry::Wakeup done;
  };
  auto round = std::make_shared<Round>(executor);
  round->ended.resize(deadlines.size());
  round->left = deadlines.size();
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < deadlines.size(); ++i) {
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Round> shared, std::size_t index, RedisConnection& on,
           Clock::time_point begun, Clock::time_point deadline) -> asio::awaitable<void> {
          const registry::CallResult result = co_await on.call(kPing, deadline);
          shared->ended[index] = {
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun),
              result.answered, result.failure};
          if (--shared->left == 0) shared->done.wake();
        }(round, i, connection, start, start + deadlines[i]),
        asio::detached);
  }
  if (closeAfter) {
    asio::steady_timer pause(executor, *closeAfter);
    co_await pause.async_wait(asio::use_awaitable);
    connection.close();
  }
  co_await round->done.wait(start + 10s);
  co_return round->ended;
}

/// Makes calls with these deadlines together on one loop's connection to the
/// silent server at `port`, closing it after `closeAfter` if given.
std::vector<Ended> callsOnOneConnection(unsigned short port,
                                        const std::vector<std::chrono::milliseconds>& deadlines,
                                        std::optional<std::chrono::milliseconds> closeAfter) {
  // A timeout longer than every deadline: no call ends the connection.
  const auto settings = settingsFor(port, 5000ms);
  const std::uint64_t id = registry::newStoreId();
  testing_support::EventLoops loops(1);
  return loops.run<std::vector<Ended>>(0, [&] {
    return
        [](std::uint64_t store, std::shared_ptr<const registry::NodeSettings> node,
           std::vector<std::chrono::milliseconds> each,
           std::optional<std::chrono::milliseconds> close) -> asio::awaitable<std::vector<Ended>> {
          RedisConnection& connection =
              registry::loopStateOf<HeldConnection>(co_await asio::this_coro::executor, store, node)
                  .connection;
          co_return co_await callTogether(connection, each, close);
        }(id, settings, deadlines, closeAfter);
  });
}

TEST(RedisConnectionDeadlines, EndsEachCallAtItsOwnDeadlineWhateverTheOrderTheyCameIn) {
  testing_support::FakeRedis silent({.reply = testing_support::always("")});
  const std::vector<std::chrono::milliseconds> deadlines = {900ms, 150ms, 500ms, 150ms};
  const std::vector<Ended> ended = callsOnOneConnection(silent.port(), deadlines, std::nullopt);
  ASSERT_EQ(ended.size(), deadlines.size());
  for (std::size_t i = 0; i < ended.size(); ++i) {
    SCOPED_TRACE("the call with a deadline of " + std::to_string(deadlines[i].count()) + " ms");
    EXPECT_FALSE(ended[i].answered);
    EXPECT_EQ(ended[i].failure, CallError::kTimeout);
    EXPECT_GE(ended[i].after, deadlines[i]);
    EXPECT_LT(ended[i].after, deadlines[i] + kSlack);
  }
}

TEST(RedisConnectionDeadlines, ClosingEndsTheCallsStillWaitingAtOnce) {
  testing_support::FakeRedis silent({.reply = testing_support::always("")});
  const std::vector<std::chrono::milliseconds> deadlines = {4000ms, 3000ms};
  const std::vector<Ended> ended = callsOnOneConnection(silent.port(), deadlines, 200ms);
  ASSERT_EQ(ended.size(), 2u);
  for (const Ended& call : ended) {
    EXPECT_FALSE(call.answered);
    EXPECT_EQ(call.failure, CallError::kConnection);
    EXPECT_GE(call.after, 200ms);
    EXPECT_LT(call.after, 200ms + kSlack);
  }
}

}  // namespace
