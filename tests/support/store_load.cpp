#include "support/store_load.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

namespace testing_support {

namespace asio = boost::asio;
using registry::Status;
using Clock = std::chrono::steady_clock;

namespace {

std::mt19937_64& randomBits() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

std::string randomToken() {
  std::mt19937_64& random = randomBits();
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uniform_int_distribution<int> pick(0, 51);
  std::string token(32, 'a');
  for (char& c : token) c = kLetters[pick(random)];
  return token;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

/// "" when the lookup is `game`, else what it was.
std::string checkLookup(const registry::Lookup& lookup, const KnownGame& game) {
  if (lookup.status != Status::kOk)
    return std::string("find answered ") + statusName(lookup.status);
  if (lookup.game.json != game.json) {
    return "find answered other bytes: " + std::string(lookup.game.json);
  }
  return "";
}

/// Runs `call(i)` for every i below `count`, `concurrency` at a time on each loop.
template <class Call>
std::vector<std::string> forEachOnLoops(EventLoops& loops, std::size_t count, unsigned concurrency,
                                        Call call) {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> done;
  for (std::size_t loop = 0; loop < loops.size(); ++loop) {
    for (unsigned w = 0; w < concurrency; ++w) {
      done.push_back(asio::co_spawn(
          loops[loop],
          [&]() -> asio::awaitable<void> {
            for (std::size_t i = next++; i < count; i = next++) {
              std::string failure = co_await call(i);
              if (!failure.empty()) {
                std::lock_guard lock(mutex);
                failures.push_back(std::move(failure));
              }
            }
          },
          asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  return failures;
}

}  // namespace

const char* statusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "kOk";
    case Status::kNotFound:
      return "kNotFound";
    case Status::kTaken:
      return "kTaken";
    case Status::kUnavailable:
      return "kUnavailable";
  }
  return "?";
}

KnownGame makeGame() {
  KnownGame game;
  game.token = randomToken();
  game.json = R"({"token":")" + game.token + R"(","username":"player \u00e9","gamename":"lobby"})";
  return game;
}

StoreLoad::StoreLoad(registry::Store& store, EventLoops& loops, Options options)
    : store_(store), options_(options) {
  for (std::size_t loop = 0; loop < loops.size(); ++loop) {
    for (unsigned w = 0; w < options_.workersPerLoop; ++w) {
      workers_.push_back(asio::co_spawn(loops[loop], worker(), asio::use_future));
    }
  }
}

StoreLoad::~StoreLoad() {
  if (!workers_.empty()) finish();
}

asio::awaitable<void> StoreLoad::worker() {
  std::vector<KnownGame> mine;
  std::size_t done = 0;
  while (options_.callsPerWorker == 0 ? !stopping_ : done < options_.callsPerWorker) {
    const Clock::time_point start = Clock::now();
    std::string wrong;
    Status status;
    if (mine.empty() || done % 2 == 0) {
      KnownGame game = makeGame();
      status = co_await store_.add(game.token, "", "", game.json);
      if (status == Status::kOk) {
        mine.push_back(game);
        std::lock_guard lock(mutex_);
        report_.stored.push_back(std::move(game));
      } else if (status != Status::kUnavailable) {
        wrong = std::string("add answered ") + statusName(status);
      }
    } else {
      const KnownGame& game = mine[randomBits()() % mine.size()];
      const registry::Lookup lookup = co_await store_.find(game.token);
      status = lookup.status;
      if (status != Status::kUnavailable) wrong = checkLookup(lookup, game);
    }
    const auto took = Clock::now() - start;
    ++done;
    ++calls_;
    {
      std::lock_guard lock(mutex_);
      ++report_.calls;
      if (status == Status::kUnavailable) ++report_.unavailable;
      if (!wrong.empty()) report_.wrong.push_back(std::move(wrong));
      report_.slowest = std::max<std::chrono::nanoseconds>(report_.slowest, took);
    }
    if (options_.pause.count() > 0) co_await sleepFor(options_.pause);
  }
}

LoadReport StoreLoad::finish() {
  stopping_ = true;
  for (auto& worker : workers_) worker.get();
  workers_.clear();
  std::lock_guard lock(mutex_);
  return report_;
}

std::vector<std::string> addAll(registry::Store& store, EventLoops& loops,
                                const std::vector<KnownGame>& games, unsigned concurrency) {
  return forEachOnLoops(
      loops, games.size(), concurrency, [&](std::size_t i) -> asio::awaitable<std::string> {
        const Status status = co_await store.add(games[i].token, "", "", games[i].json);
        if (status == Status::kOk) co_return "";
        co_return games[i].token + ": add answered " + statusName(status);
      });
}

std::vector<std::string> findAll(registry::Store& store, EventLoops& loops,
                                 const std::vector<KnownGame>& games, unsigned concurrency) {
  return forEachOnLoops(loops, games.size(), concurrency,
                        [&](std::size_t i) -> asio::awaitable<std::string> {
                          const registry::Lookup lookup = co_await store.find(games[i].token);
                          const std::string failure = checkLookup(lookup, games[i]);
                          co_return failure.empty() ? "" : games[i].token + ": " + failure;
                        });
}

std::optional<std::chrono::milliseconds> timeToServe(registry::Store& store, EventLoops& loops,
                                                     std::chrono::milliseconds limit) {
  const Clock::time_point start = Clock::now();
  std::atomic<std::size_t> served{0};
  std::vector<std::future<void>> done;
  for (std::size_t loop = 0; loop < loops.size(); ++loop) {
    done.push_back(asio::co_spawn(
        loops[loop],
        [&]() -> asio::awaitable<void> {
          while (Clock::now() - start < limit) {
            const KnownGame game = makeGame();
            if (co_await store.add(game.token, "", "", game.json) == Status::kOk) {
              ++served;
              co_return;
            }
            co_await sleepFor(std::chrono::milliseconds(5));
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  if (served != loops.size()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace testing_support
