#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "metrics/striped.h"

namespace metrics {

/// Counts observations into buckets by upper bound, and keeps their sum. Each
/// stripe holds one count per bucket (not cumulative) and the sum; a reader
/// adds the stripes up and accumulates the buckets.
class Histogram {
 public:
  /// `bounds`: finite, strictly increasing upper bounds; the +Inf bucket is
  /// always there. Throws std::invalid_argument otherwise.
  Histogram(unsigned stripes, std::vector<double> bounds);

  /// Counts `value` in the first bucket whose bound is at least `value`. A NaN
  /// is not counted at all.
  void observe(double value) noexcept;
  template <class Rep, class Period>
  void observe(std::chrono::duration<Rep, Period> d) noexcept {
    observe(std::chrono::duration<double>(d).count());
  }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const noexcept { return bounds_; }

 private:
  std::size_t sumCell() const noexcept { return bounds_.size() + 1; }

  std::vector<double> bounds_;
  StripedCells cells_;  // bucket counts 0..bounds, then the sum's bits
};

/// Upper bounds in seconds for request and store latencies, 100 µs to 10 s.
std::vector<double> latencyBuckets();

}  // namespace metrics
