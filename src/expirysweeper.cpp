// The in-memory store's expiry, run from a thread of its own.
#include "expirysweeper.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

ExpirySweeper::ExpirySweeper(registry::MemoryStore& store, std::chrono::milliseconds every)
    : thread_([&store, every](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, stop, every, [] { return false; })) store.expire();
      }) {}
