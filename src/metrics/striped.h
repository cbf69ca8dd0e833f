#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "metrics/slot.h"

namespace metrics {

/// A row of `width` 64-bit cells per stripe, each stripe on cache lines of its
/// own. A thread updates only its stripe, so threads on different stripes never
/// share a cache line; a reader sums a cell over all stripes. Every access is a
/// relaxed atomic: totals are exact, their order with other memory is not kept.
class StripedCells {
 public:
  StripedCells(unsigned stripes, std::size_t width);

  /// Cell `i` of the calling thread's stripe.
  std::atomic<std::uint64_t>& local(std::size_t i) noexcept {
    return cell((threadSlot() & mask_) * linesPerStripe_, i);
  }
  /// Cell `i` summed over all stripes (wrapping modulo 2^64).
  std::uint64_t sum(std::size_t i) const noexcept;
  /// Cell `i` of stripe `stripe`, for cells that do not add up as integers.
  std::uint64_t load(unsigned stripe, std::size_t i) const noexcept {
    return cell(stripe * linesPerStripe_, i).load(std::memory_order_relaxed);
  }

  std::size_t width() const noexcept { return width_; }
  unsigned stripes() const noexcept { return mask_ + 1; }

 private:
  static constexpr std::size_t kCellsPerLine = 8;
  struct alignas(64) Line {
    std::atomic<std::uint64_t> cells[kCellsPerLine];
  };
  std::atomic<std::uint64_t>& cell(std::size_t firstLine, std::size_t i) const noexcept {
    return lines_[firstLine + i / kCellsPerLine].cells[i % kCellsPerLine];
  }

  unsigned mask_;
  std::size_t width_;
  std::size_t linesPerStripe_;
  std::unique_ptr<Line[]> lines_;
};

/// The number of stripes a registry uses by default: the number of hardware
/// threads rounded up to a power of two.
unsigned defaultStripes() noexcept;

}  // namespace metrics
