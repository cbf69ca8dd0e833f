#pragma once

#include <cstdint>

#include "metrics/striped.h"

namespace metrics {

/// A level that goes up and down (open connections, requests in progress), one
/// cell per stripe. A thread may lower it on another stripe than the one it was
/// raised on: the cells hold two's-complement deltas whose sum is the level.
class Gauge {
 public:
  explicit Gauge(unsigned stripes) : cells_(stripes, 1) {}

  void add(std::int64_t n) noexcept {
    cells_.local(0).fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  void increment() noexcept { add(1); }
  void decrement() noexcept { add(-1); }
  std::int64_t value() const noexcept { return static_cast<std::int64_t>(cells_.sum(0)); }

 private:
  StripedCells cells_;
};

}  // namespace metrics
