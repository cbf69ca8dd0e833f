#include "metrics/slot.h"

#include <atomic>

namespace metrics {

constinit thread_local unsigned tlsSlot = ~0u;

namespace {
std::atomic<unsigned> nextSlot{0};
}

unsigned assignSlot() noexcept {
  // Never ~0u, which marks a thread without a slot.
  tlsSlot = nextSlot.fetch_add(1, std::memory_order_relaxed) & 0x7fffffffu;
  return tlsSlot;
}

void bindThreadSlot(unsigned slot) noexcept {
  tlsSlot = slot & 0x7fffffffu;
}

}  // namespace metrics
