#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// A source of uniformly distributed non-negative 63-bit integers.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  /// One value in 0 .. 2^63 - 1.
  virtual std::int64_t draw() = 0;
};

/// The calling thread's token source: values from the kernel's secure random
/// generator. Each thread has its own, so draws need no lock.
RandomSource& src();

/// `n` ASCII letters drawn from `source`.
std::string randomString(std::size_t n, RandomSource& source = src());

/// The same letters as randomString(n, source) would give, written over
/// out[0..n) without allocating.
void fillRandomLetters(char* out, std::size_t n, RandomSource& source = src());
