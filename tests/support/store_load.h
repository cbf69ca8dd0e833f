#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/store.h"
#include "support/event_loops.h"

namespace testing_support {

/// A stored game as a test knows it.
struct KnownGame {
  std::string token;
  std::string json;
};

/// A fresh game: 32 random letters and a record naming it.
KnownGame makeGame();

/// What a load saw.
struct LoadReport {
  std::vector<KnownGame> stored;  // every game whose add answered kOk
  std::size_t calls = 0;
  std::size_t unavailable = 0;
  std::vector<std::string> wrong;  // answers that must never come, described
  std::chrono::nanoseconds slowest{0};
};

/// Creates and joins games on every loop at once, as the service's requests
/// do: each worker adds a game, then finds one it stored, and so on, until
/// stop() or its `callsPerWorker`.
class StoreLoad {
 public:
  struct Options {
    unsigned workersPerLoop = 16;
    std::size_t callsPerWorker = 0;      // 0: until stop()
    std::chrono::milliseconds pause{0};  // between one worker's calls
  };

  StoreLoad(registry::Store& store, EventLoops& loops, Options options);
  ~StoreLoad();
  StoreLoad(const StoreLoad&) = delete;
  StoreLoad& operator=(const StoreLoad&) = delete;

  /// Calls answered so far.
  std::size_t calls() const { return calls_.load(); }
  /// Waits for the workers: with `callsPerWorker`, until each made its
  /// calls, otherwise until each ends the call it is in. The report of the
  /// whole load.
  LoadReport finish();

 private:
  boost::asio::awaitable<void> worker();

  registry::Store& store_;
  Options options_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> calls_{0};
  std::vector<std::future<void>> workers_;
  std::mutex mutex_;
  LoadReport report_;  // guarded by mutex_
};

/// Adds each game on the loops in turn (`concurrency` at a time per loop);
/// the games whose add did not answer kOk, described.
std::vector<std::string> addAll(registry::Store& store, EventLoops& loops,
                                const std::vector<KnownGame>& games, unsigned concurrency = 32);

/// Finds each game on the loops in turn; the games not found with their own
/// record, described.
std::vector<std::string> findAll(registry::Store& store, EventLoops& loops,
                                 const std::vector<KnownGame>& games, unsigned concurrency = 32);

/// How long until an add answers kOk on every loop, trying every few
/// milliseconds; nothing when some loop got none within `limit`.
std::optional<std::chrono::milliseconds> timeToServe(registry::Store& store, EventLoops& loops,
                                                     std::chrono::milliseconds limit);

const char* statusName(registry::Status status);

}  // namespace testing_support
