/*
 * Allocates and zeroes per-stripe rows of cells and sums one cell across the stripes. Stripe
 * counts are rounded up to a power of two so that local() can pick a stripe with a mask.
 */
#include "metrics/striped.h"

#include <bit>
#include <thread>

namespace metrics {

namespace {
unsigned roundUpToPowerOfTwo(unsigned n) noexcept {
  return std::bit_ceil(n == 0 ? 1u : n);
}
}  // namespace

// For 3 stripes of width 10, mask_ is 3, each stripe takes 2 lines, and 8 lines are allocated.
StripedCells::StripedCells(unsigned stripes, std::size_t width)
    : mask_(roundUpToPowerOfTwo(stripes) - 1),
      width_(width),
      linesPerStripe_(width == 0 ? 1 : (width + kCellsPerLine - 1) / kCellsPerLine),
      lines_(new Line[linesPerStripe_ * (mask_ + 1)]) {
  for (std::size_t l = 0; l < linesPerStripe_ * (mask_ + 1); ++l) {
    for (auto& c : lines_[l].cells) c.store(0, std::memory_order_relaxed);
  }
}

std::uint64_t StripedCells::sum(std::size_t i) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s <= mask_; ++s) {
    total += cell(s * linesPerStripe_, i).load(std::memory_order_relaxed);
  }
  return total;
}

unsigned defaultStripes() noexcept {
  return roundUpToPowerOfTwo(std::thread::hardware_concurrency());
}

}  // namespace metrics
