// The accept loops' shared pause after failed accepts.
#include "http/accept_backoff.h"

namespace http {

AcceptBackoff::Pause AcceptBackoff::failed(const void* loop) {
  std::lock_guard lock(mutex_);
  if (owner_ != nullptr && owner_ != loop) return {backoff_.pause(), false};
  owner_ = loop;
  failures_.fetch_add(1, std::memory_order_relaxed);
  const std::chrono::milliseconds pause = backoff_.fail();
  backingOff_.store(true, std::memory_order_relaxed);
  return {pause, true};
}

void AcceptBackoff::accepted(unsigned failuresSeen) {
  if (!backingOff_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  if (failures_.load(std::memory_order_relaxed) != failuresSeen) return;
  owner_ = nullptr;
  backoff_.reset();
  backingOff_.store(false, std::memory_order_relaxed);
}

}  // namespace http
