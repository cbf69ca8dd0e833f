// What this process uses now, from proc/self.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

/// What this process uses now, as the kernel shows it under proc/self: the
/// figures behind the usual process metrics. Each is read from files under
/// `root`, "/" on a running system (tests point it at a tree of their own),
/// at every call, and is nothing when its file cannot be read or parsed.
namespace host {

/// The resident set: pages in memory (proc/self/stat field rss) in bytes.
std::optional<std::uint64_t> residentMemoryBytes(const std::filesystem::path& root = "/");

/// CPU time spent in user and kernel mode (proc/self/stat utime and stime), in seconds.
std::optional<double> cpuSeconds(const std::filesystem::path& root = "/");

/// When the process started, in seconds since the Unix epoch: the boot time
/// (proc/stat btime) plus the start after boot (proc/self/stat starttime).
std::optional<double> startTimeSeconds(const std::filesystem::path& root = "/");

/// Descriptors open now: the entries of proc/self/fd, the one that reads
/// them included.
std::optional<std::uint64_t> openDescriptors(const std::filesystem::path& root = "/");

/// The most descriptors the process may open: the soft limit of open files
/// (proc/self/limits); nothing when it is unlimited.
std::optional<std::uint64_t> maxDescriptors(const std::filesystem::path& root = "/");

}  // namespace host
