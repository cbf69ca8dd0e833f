// The pause of the accept loops after failed accepts.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "host/backoff.h"
#include "http/limits.h"

namespace http {

/// After a failed accept, one loop backs off and logs as a lone accepting
/// loop would (kAcceptRetryFirstMs, doubling to kAcceptRetryMaxMs, starting
/// over after an accept); the others wait out the same pause without a line
/// of their own. Loops are told apart by any pointer of their own. Safe from
/// every loop's thread.
class AcceptBackoff {
 public:
  struct Pause {
    std::chrono::milliseconds length;
    bool logged;  // by the loop that failed
  };

  /// The failures logged so far: read before an accept, for accepted().
  unsigned failuresSeen() const { return failures_.load(std::memory_order_relaxed); }
  /// The pause of `loop` after a failed accept.
  Pause failed(const void* loop);
  /// After an accept that began when `failuresSeen` failures had been logged.
  /// An accept that a later failure overtook may have been made before it,
  /// and does not end the back-off.
  void accepted(unsigned failuresSeen);

 private:
  std::mutex mutex_;
  host::Backoff backoff_{std::chrono::milliseconds(kAcceptRetryFirstMs),
                         std::chrono::milliseconds(kAcceptRetryMaxMs)};  // guarded by mutex_
  const void* owner_ = nullptr;                                          // guarded by mutex_
  std::atomic<bool> backingOff_{false};                                  // a pause is in force
  std::atomic<unsigned> failures_{0};  // logged so far; changed under mutex_
};

}  // namespace http
