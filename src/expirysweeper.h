// The thread that runs the in-memory store's expiry on a schedule.
#pragma once

#include <chrono>
#include <thread>

#include "registry/memory_store.h"

/// Runs a store's expiry from a thread of its own, so that games past their
/// time to live give their memory back also while nobody creates a game.
class ExpirySweeper {
 public:
  /// Sweeps `store`, which must outlive the sweeper, once `every`.
  ExpirySweeper(registry::MemoryStore& store, std::chrono::milliseconds every);

 private:
  std::jthread thread_;
};
