// What the machine and the control groups let this process use, and the
// defaults drawn from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

/// What the machine and the process's control groups let this process use:
/// memory and CPU time. Every figure is read from files under `root`, which
/// is "/" on a running system; tests point it at a tree of their own.
namespace host {

/// The machine's memory, MemTotal of proc/meminfo, in bytes.
std::optional<std::uint64_t> machineMemoryBytes(const std::filesystem::path& root = "/");

/// The smallest memory limit set on the process's control group or on any
/// group above it (cgroup v2 memory.max, v1 memory.limit_in_bytes), in bytes;
/// nothing when none is set.
std::optional<std::uint64_t> cgroupMemoryLimitBytes(const std::filesystem::path& root = "/");

/// The memory the process may use: the smaller of the machine's memory and
/// the cgroup limit; nothing when neither can be read.
std::optional<std::uint64_t> usableMemoryBytes(const std::filesystem::path& root = "/");

/// What the in-memory registry may hold when no budget is given: half of
/// usableMemoryBytes(); nothing when that cannot be read.
std::optional<std::uint64_t> defaultRegistryBudgetBytes(const std::filesystem::path& root = "/");

/// The CPU time the process's control groups allow, as whole cores rounded
/// up (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, the
/// smallest along the path); nothing when no quota is set.
std::optional<unsigned> cgroupCpuLimit(const std::filesystem::path& root = "/");

/// The number of event loops to run: `affinityCores` (the cores the process
/// may run on) capped by the cgroup CPU quota where one is set, at least 1.
unsigned eventLoops(unsigned affinityCores, const std::filesystem::path& root = "/");

/// The number of cores in the process's CPU affinity, at least 1.
unsigned affinityCores();

/// The number of event loops to run by default: one per core of the CPU
/// affinity, capped by the cgroup CPU quota where one is set.
unsigned usableCores();

/// The bytes that clients may make a server hold at once, by default: this
/// share of usableMemoryBytes(), or kFallbackClientBytes when that cannot be
/// read.
inline constexpr std::size_t kClientBytesShareOfMemory = 4;  // a quarter
inline constexpr std::size_t kFallbackClientBytes = std::size_t{1} << 30;
std::size_t defaultClientBytes(const std::filesystem::path& root = "/");

}  // namespace host
