// Reading small files under /proc.
#pragma once

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

/// The files of /proc and /sys read here are a line or a few dozen; nothing
/// longer is taken.
inline constexpr std::size_t kMaxProcFileBytes = 65536;

/// The text of a small file (its first kMaxProcFileBytes), or nothing when it
/// cannot be read.
std::optional<std::string> readProcFile(const std::filesystem::path& path);

/// A whole decimal number, nothing before or after it; nothing otherwise.
template <class Int>
std::optional<Int> parseWholeNumber(std::string_view s) {
  Int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

}  // namespace host
