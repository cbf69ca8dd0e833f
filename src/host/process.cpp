// What this process uses now, from proc/self.
#include "host/process.h"

#include "host/proc_files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace host {
namespace {

namespace fs = std::filesystem;

/// The words of `line` split at runs of spaces and tabs.
template <std::size_t N>
std::size_t words(std::string_view line, std::array<std::string_view, N>& out) {
  std::size_t n = 0;
  while (n < N) {
    const std::size_t start = line.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t\n"), line.size());
    out[n++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  return n;
}

/// Fields of proc/self/stat after the command name, which is in parentheses
/// and may hold spaces or parentheses itself: the first of them is field 3
/// (the state) of proc(5).
struct StatFields {
  static constexpr std::size_t kFirst = 3;
  std::array<std::string_view, 22> field{};  // fields 3 to 24
  std::size_t count = 0;

  std::optional<std::uint64_t> number(std::size_t fieldNumber) const {
    const std::size_t i = fieldNumber - kFirst;
    if (i >= count) return std::nullopt;
    return parseWholeNumber<std::uint64_t>(field[i]);
  }
};

std::optional<StatFields> readStat(const fs::path& root, std::string& text) {
  std::optional<std::string> read = readProcFile(root / "proc/self/stat");
  if (!read) return std::nullopt;
  text = std::move(*read);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  StatFields fields;
  fields.count = words(std::string_view(text).substr(close + 1), fields.field);
  return fields;
}

// Field numbers of proc/self/stat, as proc(5) counts them.
constexpr std::size_t kUtime = 14;
constexpr std::size_t kStime = 15;
constexpr std::size_t kStartTime = 22;
constexpr std::size_t kRss = 24;

double ticksPerSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

}  // namespace

std::optional<std::uint64_t> residentMemoryBytes(const fs::path& root) {
  std::string text;
  const std::optional<StatFields> stat = readStat(root, text);
  if (!stat) return std::nullopt;
  const std::optional<std::uint64_t> pages = stat->number(kRss);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  if (!pages || pageBytes <= 0) return std::nullopt;
  return *pages * static_cast<std::uint64_t>(pageBytes);
}

std::optional<double> cpuSeconds(const fs::path& root) {
  std::string text;
  const std::optional<StatFields> stat = readStat(root, text);
  if (!stat) return std::nullopt;
  const std::optional<std::uint64_t> user = stat->number(kUtime);
  const std::optional<std::uint64_t> system = stat->number(kStime);
  if (!user || !system) return std::nullopt;
  return static_cast<double>(*user + *system) / ticksPerSecond();
}

std::optional<double> startTimeSeconds(const fs::path& root) {
  std::string text;
  const std::optional<StatFields> stat = readStat(root, text);
  if (!stat) return std::nullopt;
  const std::optional<std::uint64_t> sinceBoot = stat->number(kStartTime);
  const std::optional<std::string> system = readProcFile(root / "proc/stat");
  if (!sinceBoot || !system) return std::nullopt;
  std::string_view rest = *system;
  while (!rest.empty()) {
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    std::array<std::string_view, 2> w;
    if (words(rest.substr(0, eol), w) == 2 && w[0] == "btime") {
      const std::optional<std::uint64_t> boot = parseWholeNumber<std::uint64_t>(w[1]);
      if (!boot) return std::nullopt;
      return static_cast<double>(*boot) + static_cast<double>(*sinceBoot) / ticksPerSecond();
    }
    rest.remove_prefix(std::min(eol + 1, rest.size()));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> openDescriptors(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root / "proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::uint64_t count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  if (ec) return std::nullopt;
  return count;
}

std::optional<std::uint64_t> maxDescriptors(const fs::path& root) {
  const std::optional<std::string> text = readProcFile(root / "proc/self/limits");
  if (!text) return std::nullopt;
  constexpr std::string_view kLine = "Max open files";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, eol);
    if (line.starts_with(kLine)) {
      line.remove_prefix(kLine.size());
      std::array<std::string_view, 1> soft;
      if (words(line, soft) != 1) return std::nullopt;
      return parseWholeNumber<std::uint64_t>(soft[0]);  // "unlimited" is no number
    }
    rest.remove_prefix(std::min(eol + 1, rest.size()));
  }
  return std::nullopt;
}

}  // namespace host
