// The memory and CPU figures read from fake /proc and cgroup trees.
#include "host/resources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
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

// The running system: figures that hold wherever the tests run.
TEST(Resources, ThisMachine) {
  const auto memory = host::usableMemoryBytes();
  ASSERT_TRUE(memory.has_value());
  EXPECT_LE(*memory, host::machineMemoryBytes().value_or(UINT64_MAX));
  EXPECT_GE(host::affinityCores(), 1u);
  EXPECT_LE(host::eventLoops(host::affinityCores()), host::affinityCores());
}

}  // namespace
