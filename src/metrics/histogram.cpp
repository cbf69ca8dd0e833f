#include "metrics/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace metrics {

namespace {
std::vector<double> checked(std::vector<double> bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) throw std::invalid_argument("histogram bound is not finite");
    if (i > 0 && !(bounds[i - 1] < bounds[i])) {
      throw std::invalid_argument("histogram bounds are not strictly increasing");
    }
  }
  return bounds;
}
}  // namespace

Histogram::Histogram(unsigned stripes, std::vector<double> bounds)
    : bounds_(checked(std::move(bounds))), cells_(stripes, bounds_.size() + 2) {}

void Histogram::observe(double value) noexcept {
  if (std::isnan(value)) return;
  auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                         bounds_.begin());
  cells_.local(bucket).fetch_add(1, std::memory_order_relaxed);
  // The sum's cell is written by this stripe's threads only, as a rule one, so
  // the exchange succeeds at once.
  auto& sum = cells_.local(sumCell());
  std::uint64_t bits = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(
      bits, std::bit_cast<std::uint64_t>(std::bit_cast<double>(bits) + value),
      std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t b = 0; b <= bounds_.size(); ++b) {
    running += cells_.sum(b);
    s.cumulative.push_back(running);
  }
  // Each stripe keeps its sum as a double, so they are added as doubles.
  for (unsigned stripe = 0; stripe < cells_.stripes(); ++stripe) {
    s.sum += std::bit_cast<double>(cells_.load(stripe, sumCell()));
  }
  return s;
}

std::vector<double> latencyBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

}  // namespace metrics
