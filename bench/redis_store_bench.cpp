// Micro-benchmarks of the Redis store: calls per second from several event
// loops, each with its one pipelined connection, against a redis-server the
// run starts for itself (or the one BENCH_REDIS_URL names), and the C++ heap
// allocations each call makes on the service's side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "registry/redis_store.h"
#include "support/event_loops.h"
#include "support/external_process.h"
#include "support/store_load.h"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Every C++ allocation of the process is counted; hiredis's own (one for
// each command it encodes) are not. GCC takes the free() of memory from this
// operator new for a mismatch, though this operator new took it from malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace asio = boost::asio;
using registry::Status;

/// Calls per benchmark iteration, spread over every loop's workers.
constexpr int kCallsPerIteration = 20000;

/// The Redis server of the run.
struct Redis {
  testing_support::TempDir dir{"tavlora-bench-redis"};
  std::unique_ptr<testing_support::ExternalProcess> process;
  std::string url;

  Redis() {
    if (const char* given = std::getenv("BENCH_REDIS_URL"); given != nullptr && *given != '\0') {
      url = given;
      return;
    }
    const unsigned short port = testing_support::freePort();
    testing_support::ProcessOptions options;
    options.argv = {"redis-server", "--port",    std::to_string(port), "--bind", "127.0.0.1",
                    "--save",       "",          "--appendonly",       "no",     "--dir",
                    dir.path(),     "--logfile", dir.file("redis.log")};
    process = std::make_unique<testing_support::ExternalProcess>(options);
    if (!process->waitForPort(port, std::chrono::seconds(10))) {
      throw std::runtime_error("redis-server did not start: " + process->log());
    }
    url = "redis://127.0.0.1:" + std::to_string(port);
  }
};

Redis& redis() {
  static Redis server;
  return server;
}

/// The service's default --registry-timeout.
constexpr std::chrono::milliseconds kTimeout{1000};

std::unique_ptr<registry::RedisStore> makeStore() {
  std::string error;
  const auto url = registry::parseRedisUrl(redis().url, error);
  if (!url) throw std::runtime_error(error);
  return std::make_unique<registry::RedisStore>(*url, registry::RemoteStoreOptions{kTimeout, {}});
}

/// Runs `call` kCallsPerIteration times per iteration, from `range(1)`
/// workers on each of `range(0)` loops; reports calls per second and C++
/// allocations per call.
template <class Call>
void runCalls(benchmark::State& state, registry::Store& store, const Call& call) {
  const auto loopCount = static_cast<unsigned>(state.range(0));
  const auto workers = static_cast<int>(state.range(1));
  testing_support::EventLoops loops(loopCount);
  const int perWorker = kCallsPerIteration / static_cast<int>(loopCount) / workers;
  std::atomic<int> failed{0};
  auto iteration = [&] {
    std::vector<std::future<void>> done;
    for (std::size_t l = 0; l < loops.size(); ++l) {
      for (int w = 0; w < workers; ++w) {
        done.push_back(asio::co_spawn(
            loops[l],
            [&, w]() -> asio::awaitable<void> {
              for (int i = 0; i < perWorker; ++i) {
                if (!co_await call(store, w * perWorker + i)) ++failed;
              }
            },
            asio::use_future));
      }
    }
    for (auto& f : done) f.get();
  };
  iteration();  // connects every loop
  const std::size_t before = allocations.load();
  for (auto _ : state) iteration();
  const std::size_t made = allocations.load() - before;
  const auto calls = static_cast<double>(state.iterations()) * perWorker * workers * loopCount;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["allocs/call"] = static_cast<double>(made) / calls;
  if (failed != 0) state.SkipWithError("calls failed");
}

void BM_RedisFind(benchmark::State& state) {
  auto store = makeStore();
  const testing_support::KnownGame game = testing_support::makeGame();
  testing_support::EventLoops setup(1);
  if (setup.run<Status>(0, [&] { return store->add(game.token, "", "", game.json); }) !=
      Status::kOk) {
    state.SkipWithError("cannot store the game");
    return;
  }
  runCalls(state, *store, [&](registry::Store& s, int) -> asio::awaitable<bool> {
    const registry::Lookup lookup = co_await s.find(game.token);
    co_return lookup.status == Status::kOk&& lookup.game.json.size() == game.json.size();
  });
}
BENCHMARK(BM_RedisFind)->Args({1, 1})->Args({1, 64})->Args({2, 64})->UseRealTime();

void BM_RedisAdd(benchmark::State& state) {
  auto store = makeStore();
  // Tokens made before the run, so that making them is not measured.
  std::vector<testing_support::KnownGame> games(kCallsPerIteration);
  for (auto& game : games) game = testing_support::makeGame();
  std::atomic<std::size_t> round{0};
  runCalls(state, *store, [&](registry::Store& s, int i) -> asio::awaitable<bool> {
    // Each call stores a fresh key: a token and a number, made without
    // allocating, so that only the store's allocations are counted.
    char token[64];
    const int size =
        std::snprintf(token, sizeof token, "%s%zu",
                      games[static_cast<std::size_t>(i) % games.size()].token.c_str(), round++);
    co_return co_await s.add(std::string_view(token, static_cast<std::size_t>(size)), "", "",
                             games[0].json) == Status::kOk;
  });
}
BENCHMARK(BM_RedisAdd)->Args({1, 1})->Args({1, 64})->Args({2, 64})->UseRealTime();

}  // namespace
