// The memory and CPU figures, and the process's own, read from fake /proc
// and cgroup trees.
#include "host/resources.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/process.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

using Files = std::map<std::string, std::string>;

/// A directory tree holding `files` (path relative to the root -> content),
/// removed when the object goes.
class FakeRoot {
 public:
  explicit FakeRoot(const Files& files) {
    std::string pattern = (fs::temp_directory_path() / "resources-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const auto& [path, content] : files) {
      const fs::path file = root_ / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << content;
    }
  }
  ~FakeRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

const std::string kMemInfo8G = "MemTotal:        8388608 kB\nMemFree:         4000000 kB\n";
const std::string kV2Self = "0::/app.slice/lobby.service\n";
const std::string kV2 = "sys/fs/cgroup/";
const std::string kV2Group = "sys/fs/cgroup/app.slice/lobby.service/";
const std::string kV1Self = "12:memory:/lobby\n4:cpu,cpuacct:/lobby\n0::/lobby\n";

Files with(Files base, const Files& more) {
  for (const auto& [path, content] : more) base[path] = content;
  return base;
}

const Files kV2Host = {{"proc/meminfo", kMemInfo8G},
                       {"proc/self/cgroup", kV2Self},
                       {kV2 + "cgroup.controllers", "cpu memory\n"}};
const Files kV1Host = {{"proc/meminfo", kMemInfo8G},
                       {"proc/self/cgroup", kV1Self},
                       {"sys/fs/cgroup/memory/cgroup.procs", ""},
                       {"sys/fs/cgroup/cpu,cpuacct/cgroup.procs", ""}};

TEST(Resources, MemoryTheProcessMayUse) {
  const struct {
    const char* name;
    Files files;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"no cgroup: the machine's memory", {{"proc/meminfo", kMemInfo8G}}, 8 * kGiB},
      {"v2 limit on the process's group", with(kV2Host, {{kV2Group + "memory.max", "536870912\n"}}),
       512 * kMiB},
      {"v2 max is no limit", with(kV2Host, {{kV2Group + "memory.max", "max\n"}}), 8 * kGiB},
      {"v2 nested: the parent's limit binds",
       with(kV2Host,
            {{kV2Group + "memory.max", "max\n"}, {kV2 + "app.slice/memory.max", "1073741824\n"}}),
       1 * kGiB},
      {"v2 nested: the smaller of group and parent",
       with(kV2Host, {{kV2Group + "memory.max", "268435456\n"},
                      {kV2 + "app.slice/memory.max", "1073741824\n"}}),
       256 * kMiB},
      {"v2 beside v1, mounted at unified",
       {{"proc/meminfo", kMemInfo8G},
        {"proc/self/cgroup", "1:name=systemd:/x\n0::/x\n"},
        {"sys/fs/cgroup/unified/cgroup.controllers", ""},
        {"sys/fs/cgroup/unified/x/memory.max", "104857600\n"}},
       100 * kMiB},
      {"a number in exponent form is garbage", with(kV2Host, {{kV2Group + "memory.max", "1e9"}}),
       8 * kGiB},
      {"a limit above the machine's memory",
       with(kV2Host, {{kV2Group + "memory.max", "17179869184\n"}}), 8 * kGiB},
      {"garbage in memory.max", with(kV2Host, {{kV2Group + "memory.max", "lots\n"}}), 8 * kGiB},
      {"negative memory.max", with(kV2Host, {{kV2Group + "memory.max", "-1\n"}}), 8 * kGiB},
      {"v1 limit",
       with(kV1Host, {{"sys/fs/cgroup/memory/lobby/memory.limit_in_bytes", "268435456"}}),
       256 * kMiB},
      {"v1 unlimited shows a huge value",
       with(kV1Host,
            {{"sys/fs/cgroup/memory/lobby/memory.limit_in_bytes", "9223372036854771712\n"}}),
       8 * kGiB},
      {"v1 unlimited with no machine memory to read",
       {{"proc/self/cgroup", kV1Self},
        {"sys/fs/cgroup/memory/lobby/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
      {"v1 in a container: the group's path is not mounted, its root holds the limit",
       with(kV1Host, {{"proc/self/cgroup", "12:memory:/docker/0123abcd\n"},
                      {"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"}}),
       2 * kGiB},
      {"no machine memory, a cgroup limit",
       {{"proc/self/cgroup", kV2Self},
        {kV2 + "cgroup.controllers", ""},
        {kV2Group + "memory.max", "536870912"}},
       512 * kMiB},
      {"garbage in meminfo, no cgroup", {{"proc/meminfo", "MemTotal: plenty\n"}}, std::nullopt},
      {"meminfo in bytes, not kB", {{"proc/meminfo", "MemTotal: 8589934592 B\n"}}, std::nullopt},
      {"nothing to read", {}, std::nullopt},
      {"a cgroup file with a broken line", with(kV2Host, {{"proc/self/cgroup", "garbage\n0::\n"}}),
       8 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRoot root(c.files);
    EXPECT_EQ(host::usableMemoryBytes(root.path()), c.expected);
  }
}

TEST(Resources, EventLoopsFitTheCpuQuota) {
  const struct {
    const char* name;
    Files files;
    unsigned affinity;
    unsigned expected;
  } cases[] = {
      {"no cgroup: every core of the affinity", {}, 8, 8},
      {"v2 two cores' worth", with(kV2Host, {{kV2Group + "cpu.max", "200000 100000\n"}}), 8, 2},
      {"v2 quota rounded up", with(kV2Host, {{kV2Group + "cpu.max", "150000 100000\n"}}), 8, 2},
      {"v2 a tenth of a core is one loop", with(kV2Host, {{kV2Group + "cpu.max", "10000 100000"}}),
       8, 1},
      {"v2 max is no quota", with(kV2Host, {{kV2Group + "cpu.max", "max 100000\n"}}), 8, 8},
      {"v2 nested: the parent's quota binds",
       with(kV2Host, {{kV2Group + "cpu.max", "max 100000\n"},
                      {kV2 + "app.slice/cpu.max", "300000 100000\n"}}),
       8, 3},
      {"a quota above the affinity", with(kV2Host, {{kV2Group + "cpu.max", "1600000 100000\n"}}), 8,
       8},
      {"garbage in cpu.max", with(kV2Host, {{kV2Group + "cpu.max", "fast\n"}}), 8, 8},
      {"a zero period", with(kV2Host, {{kV2Group + "cpu.max", "100000 0\n"}}), 8, 8},
      {"v1 half a core",
       with(kV1Host, {{"sys/fs/cgroup/cpu,cpuacct/lobby/cpu.cfs_quota_us", "50000\n"},
                      {"sys/fs/cgroup/cpu,cpuacct/lobby/cpu.cfs_period_us", "100000\n"}}),
       8, 1},
      {"v1 four cores, mounted as cpu",
       {{"proc/self/cgroup", "3:cpu:/lobby\n"},
        {"sys/fs/cgroup/cpu/lobby/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu/lobby/cpu.cfs_period_us", "100000\n"}},
       8,
       4},
      {"v1 -1 is no quota",
       with(kV1Host, {{"sys/fs/cgroup/cpu,cpuacct/lobby/cpu.cfs_quota_us", "-1\n"},
                      {"sys/fs/cgroup/cpu,cpuacct/lobby/cpu.cfs_period_us", "100000\n"}}),
       8, 8},
      {"v1 quota without its period",
       with(kV1Host, {{"sys/fs/cgroup/cpu,cpuacct/lobby/cpu.cfs_quota_us", "100000\n"}}), 8, 8},
      {"v1 garbage period",
       with(kV1Host, {{"sys/fs/cgroup/cpu,cpuacct/lobby/cpu.cfs_quota_us", "100000\n"},
                      {"sys/fs/cgroup/cpu,cpuacct/lobby/cpu.cfs_period_us", "often\n"}}),
       8, 8},
      {"an affinity of none still runs one loop", {}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRoot root(c.files);
    EXPECT_EQ(host::eventLoops(c.affinity, root.path()), c.expected);
  }
}

TEST(Resources, DefaultRegistryBudgetIsHalfOfTheMemoryTheProcessMayUse) {
  const struct {
    const char* name;
    Files files;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"no cgroup: half the machine", {{"proc/meminfo", kMemInfo8G}}, 4 * kGiB},
      {"v2 limit below the machine's memory",
       with(kV2Host, {{kV2Group + "memory.max", "536870912\n"}}), 256 * kMiB},
      {"v1 limit below the machine's memory",
       with(kV1Host, {{"sys/fs/cgroup/memory/lobby/memory.limit_in_bytes", "268435456"}}),
       128 * kMiB},
      {"a limit above the machine's memory",
       with(kV2Host, {{kV2Group + "memory.max", "17179869184\n"}}), 4 * kGiB},
      {"an odd limit rounds down", with(kV2Host, {{kV2Group + "memory.max", "1000001\n"}}), 500000},
      {"nothing to read", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRoot root(c.files);
    EXPECT_EQ(host::defaultRegistryBudgetBytes(root.path()), c.expected);
  }
}

TEST(Resources, DefaultClientBytesAreAQuarterOfTheMemoryTheProcessMayUse) {
  const struct {
    const char* name;
    Files files;
    std::size_t expected;
  } cases[] = {
      {"no cgroup: a quarter of the machine", {{"proc/meminfo", kMemInfo8G}}, 2 * kGiB},
      {"v2 limit below the machine's memory",
       with(kV2Host, {{kV2Group + "memory.max", "536870912\n"}}), 128 * kMiB},
      {"nothing to read: the fallback", {}, host::kFallbackClientBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRoot root(c.files);
    EXPECT_EQ(host::defaultClientBytes(root.path()), c.expected);
  }
}

// Fields 3 to 24 of proc/self/stat, as proc(5) counts them: utime 250, stime
// 150, starttime 5000 ticks after boot, rss 2560 pages. The command name
// holds spaces and a parenthesis, as any name may.
const std::string kStat =
    "4321 (tav lo) ra) S 1 4321 4321 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 9 0 5000 "
    "123456789 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
const std::string kProcStat = "cpu  1 2 3 4\nintr 99\nbtime 1700000000\nprocesses 812\n";
const std::string kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            65536                524288               files     \n"
    "Max locked memory         8388608              8388608              bytes     \n";

TEST(ProcessUsage, FiguresFromTheProcessFiles) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto pageBytes = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const FakeRoot root({{"proc/self/stat", kStat},
                       {"proc/stat", kProcStat},
                       {"proc/self/limits", kLimits},
                       {"proc/self/fd/0", ""},
                       {"proc/self/fd/1", ""},
                       {"proc/self/fd/2", ""},
                       {"proc/self/fd/7", ""}});
  EXPECT_EQ(host::residentMemoryBytes(root.path()), 2560 * pageBytes);
  EXPECT_EQ(host::cpuSeconds(root.path()), 400 / ticks);
  EXPECT_EQ(host::startTimeSeconds(root.path()), 1700000000 + 5000 / ticks);
  EXPECT_EQ(host::openDescriptors(root.path()), 4u);
  EXPECT_EQ(host::maxDescriptors(root.path()), 65536u);
}

TEST(ProcessUsage, WhatCannotBeReadIsNothing) {
  struct Case {
    const char* name;
    Files files;
  } cases[] = {
      {"no files", {}},
      {"a stat line cut short",
       {{"proc/self/stat", "4321 (lobby) S 1 4321 4321 0 -1 4194560 100"},
        {"proc/stat", kProcStat},
        {"proc/self/limits", "Max open files  unlimited  unlimited  files\n"}}},
      {"no closing parenthesis",
       {{"proc/self/stat", "4321 (lobby S 1 4321 250 150\n"},
        {"proc/stat", "cpu  1 2 3 4\n"},
        {"proc/self/limits", "Max cpu time  unlimited  unlimited\n"}}},
      {"numbers that are none",
       {{"proc/self/stat", "4321 (x) S 1 1 1 0 -1 0 0 0 0 0 a b 0 0 20 0 9 0 c 1 d\n"},
        {"proc/stat", "btime soon\n"},
        {"proc/self/limits", "Max open files  many  many  files\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRoot root(c.files);
    EXPECT_EQ(host::residentMemoryBytes(root.path()), std::nullopt);
    EXPECT_EQ(host::cpuSeconds(root.path()), std::nullopt);
    EXPECT_EQ(host::startTimeSeconds(root.path()), std::nullopt);
    EXPECT_EQ(host::openDescriptors(root.path()), std::nullopt);
    EXPECT_EQ(host::maxDescriptors(root.path()), std::nullopt);
  }
}

// The running process, against what the kernel says through other calls.
TEST(ProcessUsage, ThisProcess) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(host::maxDescriptors(), files.rlim_cur == RLIM_INFINITY
                                        ? std::nullopt
                                        : std::optional<std::uint64_t>(files.rlim_cur));
  const auto open = host::openDescriptors();
  ASSERT_TRUE(open.has_value());
  const int extra = ::dup(STDERR_FILENO);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(host::openDescriptors(), *open + 1);
  ::close(extra);
  EXPECT_GT(host::residentMemoryBytes().value_or(0), 1u << 20);
  const double now = static_cast<double>(::time(nullptr));
  const double start = host::startTimeSeconds().value_or(0);
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test started within the hour";
  EXPECT_GE(host::cpuSeconds().value_or(-1), 0);
}

// The running system: figures that hold wherever the tests run.
TEST(Resources, ThisMachine) {
  const auto memory = host::usableMemoryBytes();
  ASSERT_TRUE(memory.has_value());
  EXPECT_LE(*memory, host::machineMemoryBytes().value_or(UINT64_MAX));
  EXPECT_GE(host::affinityCores(), 1u);
  EXPECT_LE(host::eventLoops(host::affinityCores()), host::affinityCores());
}

}  // namespace
