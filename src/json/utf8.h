#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Byte-level helpers shared by the JSON reader and writer.
namespace json::detail {

using Byte = unsigned char;

/// The length (2 to 4) of the well-formed UTF-8 sequence that starts at `p`,
/// or 0 when none starts there: no overlong forms, no surrogates, nothing
/// above U+10FFFF, no sequence cut off by `end`. `p` must be before `end`.
inline std::size_t wellFormedLength(const Byte* p, const Byte* end) noexcept {
  const Byte c = p[0];
  const auto left = static_cast<std::size_t>(end - p);
  auto cont = [](Byte b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;  // ASCII, a continuation byte, or an overlong lead C0/C1
  if (c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    const Byte lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const Byte hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const Byte lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const Byte hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would be above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

/// Appends the bytes [b, e).
inline void appendBytes(std::string& out, const Byte* b, const Byte* e) {
  out.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
}

/// Appends the UTF-8 form of the scalar value `cp` (not a surrogate).
inline void appendUtf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Word-at-a-time tests on eight bytes. Each tells exactly whether any byte of
// the word has the property (the flag positions themselves may be inexact).
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load64(const Byte* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
/// Nonzero when some byte of `w` is zero.
inline std::uint64_t anyZero(std::uint64_t w) noexcept {
  return (w - kOnes) & ~w & kHighs;
}
/// Nonzero when some byte of `w` equals `c`.
inline std::uint64_t anyEqual(std::uint64_t w, Byte c) noexcept {
  return anyZero(w ^ (kOnes * c));
}
/// Nonzero when some byte of `w` is below `n` (n at most 0x80).
inline std::uint64_t anyBelow(std::uint64_t w, Byte n) noexcept {
  return (w - kOnes * n) & ~w & kHighs;
}

}  // namespace json::detail
