#pragma once

namespace metrics {

/// The calling thread's slot number, which picks the stripe of every striped
/// value it updates. Handed out in order of first use unless bound.
extern constinit thread_local unsigned tlsSlot;
unsigned assignSlot() noexcept;

inline unsigned threadSlot() noexcept {
  unsigned slot = tlsSlot;
  return slot != ~0u ? slot : assignSlot();
}

/// Gives the calling thread slot `slot`. An event loop binds its own index, so
/// that loops 0..N-1 each write stripes no other loop writes.
void bindThreadSlot(unsigned slot) noexcept;

}  // namespace metrics
