#pragma once

#include <cstdint>

#include "metrics/striped.h"

namespace metrics {

/// A count that only goes up, one cell per stripe; read by summing the stripes.
class Counter {
 public:
  explicit Counter(unsigned stripes) : cells_(stripes, 1) {}

  void add(std::uint64_t n = 1) noexcept {
    cells_.local(0).fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept { return cells_.sum(0); }

 private:
  StripedCells cells_;
};

}  // namespace metrics
