// What the machine and the control groups let this process use.
#include "host/resources.h"

#include "host/proc_files.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

/// cgroup v1 shows "no limit" as the largest page-aligned signed 64-bit
/// value; any limit this large is none.
constexpr std::uint64_t kNoMemoryLimitFrom = std::uint64_t{1} << 62;

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

/// One line of proc/self/cgroup: "ID:CONTROLLERS:PATH".
struct Membership {
  std::string controllers;  // "" for the v2 hierarchy
  std::string path;         // "/" or "/a/b"
};

std::vector<Membership> memberships(const fs::path& root) {
  std::vector<Membership> out;
  const std::optional<std::string> text = readProcFile(root / "proc/self/cgroup");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string_view::npos ? std::string_view::npos : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    out.push_back({std::string(line.substr(first + 1, second - first - 1)), std::string(path)});
  }
  return out;
}

bool listsController(std::string_view controllers, std::string_view name) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

/// The directories of the groups that apply to the process for `controller`
/// ("" for the v2 hierarchy), from its own group up to the root of the
/// hierarchy. Groups whose directory is missing add no file: inside a
/// container the mounted hierarchy often starts at the container's own
/// group, below the path that proc/self/cgroup names.
std::vector<fs::path> groupDirectories(const fs::path& root, std::string_view controller) {
  std::vector<fs::path> dirs;
  const fs::path base = root / "sys/fs/cgroup";
  std::error_code ec;
  for (const Membership& m : memberships(root)) {
    std::optional<fs::path> mount;
    if (controller.empty()) {
      if (!m.controllers.empty()) continue;
      // Mounted at the base on a v2-only host, at "unified" beside v1.
      for (const fs::path& candidate : {base, base / "unified"}) {
        if (fs::exists(candidate / "cgroup.controllers", ec)) {
          mount = candidate;
          break;
        }
      }
    } else {
      if (!listsController(m.controllers, controller)) continue;
      // "cpu" is often mounted as "cpu,cpuacct", with "cpu" a link to it.
      for (const fs::path& candidate : {base / std::string(controller), base / m.controllers}) {
        if (fs::is_directory(candidate, ec)) {
          mount = candidate;
          break;
        }
      }
    }
    if (!mount) continue;
    for (std::string path = m.path;;) {
      dirs.push_back(path == "/" ? *mount : *mount / path.substr(1));
      if (path == "/") break;
      const std::size_t slash = path.rfind('/');
      path.resize(slash == 0 ? 1 : slash);
    }
  }
  return dirs;
}

void takeSmaller(std::optional<std::uint64_t>& smallest, std::uint64_t value) {
  if (!smallest || value < *smallest) smallest = value;
}

/// A memory limit file: a number of bytes, or "max" (v2) for none.
std::optional<std::uint64_t> memoryLimitIn(const fs::path& file) {
  const std::optional<std::string> text = readProcFile(file);
  if (!text) return std::nullopt;
  const std::optional<std::uint64_t> bytes = parseWholeNumber<std::uint64_t>(trim(*text));
  if (!bytes || *bytes >= kNoMemoryLimitFrom) return std::nullopt;
  return bytes;
}

/// Cores allowed by a quota of `quota` microseconds each `period`, rounded up.
std::optional<std::uint64_t> coresOf(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const auto q = static_cast<std::uint64_t>(quota);
  const auto p = static_cast<std::uint64_t>(period);
  return (q + p - 1) / p;
}

/// v2 cpu.max: "QUOTA PERIOD", or "max PERIOD" for none.
std::optional<std::uint64_t> cpuMaxIn(const fs::path& file) {
  const std::optional<std::string> text = readProcFile(file);
  if (!text) return std::nullopt;
  const std::string_view line = trim(*text);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parseWholeNumber<std::int64_t>(line.substr(0, space));
  const auto period = parseWholeNumber<std::int64_t>(trim(line.substr(space + 1)));
  if (!quota || !period) return std::nullopt;  // "max" among them
  return coresOf(*quota, *period);
}

/// v1 cpu.cfs_quota_us over cpu.cfs_period_us; a quota of -1 is none.
std::optional<std::uint64_t> cfsQuotaIn(const fs::path& dir) {
  const std::optional<std::string> quotaText = readProcFile(dir / "cpu.cfs_quota_us");
  const std::optional<std::string> periodText = readProcFile(dir / "cpu.cfs_period_us");
  if (!quotaText || !periodText) return std::nullopt;
  const auto quota = parseWholeNumber<std::int64_t>(trim(*quotaText));
  const auto period = parseWholeNumber<std::int64_t>(trim(*periodText));
  if (!quota || !period) return std::nullopt;
  return coresOf(*quota, *period);
}

}  // namespace

std::optional<std::uint64_t> machineMemoryBytes(const fs::path& root) {
  const std::optional<std::string> text = readProcFile(root / "proc/meminfo");
  if (!text) return std::nullopt;
  const std::size_t at = text->find("MemTotal:");
  if (at == std::string::npos || (at > 0 && (*text)[at - 1] != '\n')) return std::nullopt;
  std::string_view line = std::string_view(*text).substr(at + 9);
  line = trim(line.substr(0, line.find('\n')));
  if (line.size() < 3 || line.substr(line.size() - 2) != "kB") return std::nullopt;
  const auto kib = parseWholeNumber<std::uint64_t>(trim(line.substr(0, line.size() - 2)));
  if (!kib || *kib == 0 || *kib > (UINT64_MAX >> 10)) return std::nullopt;
  return *kib << 10;
}

std::optional<std::uint64_t> cgroupMemoryLimitBytes(const fs::path& root) {
  std::optional<std::uint64_t> limit;
  for (const fs::path& dir : groupDirectories(root, "")) {
    if (const auto bytes = memoryLimitIn(dir / "memory.max")) takeSmaller(limit, *bytes);
  }
  for (const fs::path& dir : groupDirectories(root, "memory")) {
    if (const auto bytes = memoryLimitIn(dir / "memory.limit_in_bytes")) takeSmaller(limit, *bytes);
  }
  return limit;
}

std::optional<std::uint64_t> usableMemoryBytes(const fs::path& root) {
  std::optional<std::uint64_t> usable = machineMemoryBytes(root);
  if (const auto limit = cgroupMemoryLimitBytes(root)) takeSmaller(usable, *limit);
  return usable;
}

std::optional<std::uint64_t> defaultRegistryBudgetBytes(const fs::path& root) {
  const std::optional<std::uint64_t> usable = usableMemoryBytes(root);
  if (!usable) return std::nullopt;
  return *usable / 2;
}

std::optional<unsigned> cgroupCpuLimit(const fs::path& root) {
  std::optional<std::uint64_t> cores;
  for (const fs::path& dir : groupDirectories(root, "")) {
    if (const auto c = cpuMaxIn(dir / "cpu.max")) takeSmaller(cores, *c);
  }
  for (const fs::path& dir : groupDirectories(root, "cpu")) {
    if (const auto c = cfsQuotaIn(dir)) takeSmaller(cores, *c);
  }
  if (!cores) return std::nullopt;
  return static_cast<unsigned>(std::min<std::uint64_t>(*cores, UINT32_MAX));
}

unsigned eventLoops(unsigned affinity, const fs::path& root) {
  unsigned loops = std::max(affinity, 1u);
  if (const auto quota = cgroupCpuLimit(root)) loops = std::min(loops, *quota);
  return std::max(loops, 1u);
}

unsigned affinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

unsigned usableCores() {
  return eventLoops(affinityCores());
}

std::size_t defaultClientBytes(const fs::path& root) {
  const std::optional<std::uint64_t> memory = usableMemoryBytes(root);
  if (!memory) return kFallbackClientBytes;
  const std::uint64_t share = *memory / kClientBytesShareOfMemory;
  return static_cast<std::size_t>(std::min<std::uint64_t>(share, SIZE_MAX));
}

}  // namespace host
