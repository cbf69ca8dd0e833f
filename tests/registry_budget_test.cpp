// The service binary with a bound on the bytes of its in-memory registry:
// a flood of creates with names of nearly 1 MiB from several connections
// fills it, and then creates are refused with 503 while the process lives,
// stays small and keeps every game stored before. Without the option the
// bound is half the memory the process may use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/resources.h"
#include "http/limits.h"
#include "registry/memory_store.h"
#include "support/lobby_requests.h"
#include "support/sanitized.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using testing_support::createRequest;
using testing_support::freePort;
using testing_support::joinRequest;
using testing_support::replyBody;
using testing_support::sampleOf;
using testing_support::ServiceProcess;
using testing_support::statusOf;
using testing_support::tokenOf;
using testing_support::WireClient;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
using testing_support::kMiB;
using testing_support::kSanitized;

/// The registry's budget in the flood.
constexpr std::size_t kBudget = 32 * kMiB;
/// What the process holds beyond its games: code and libraries, the loops'
/// buffers, a body of nearly 1 MiB in flight on each flooding connection and
/// the copies made of it while it is decoded, the allocator's slack.
constexpr std::size_t kOverhead = 48 * kMiB;
constexpr int kFloodConnections = 4;
constexpr auto kFloodTime = 3s;

/// Bytes a game takes in the registry's accounting: its texts and its place
/// in the index.
constexpr std::size_t gameBytes(std::size_t username, std::size_t gamename) {
  return 32 + username + gamename + registry::MemoryStore::kBytesPerGame;
}

/// Games stored before the flood: "pre" / "game".
constexpr int kEarlyGames = 20;
constexpr std::size_t kEarlyBytes = kEarlyGames * gameBytes(3, 4);
/// Games after it: "s" / "t"; exactly kSmallThatFit of them fit in the room
/// the large games leave.
constexpr std::size_t kSmallBytes = gameBytes(1, 1);
constexpr int kSmallThatFit = 10;
/// The number of large games that fit.
constexpr std::size_t kLargeThatFit = 32;

/// The length of a large game's user name such that kLargeThatFit of them
/// leave room for exactly kSmallThatFit small games.
constexpr std::size_t largeNameLength() {
  const std::size_t room = kBudget - kEarlyBytes;
  for (std::size_t rest = kSmallThatFit * kSmallBytes; rest < (kSmallThatFit + 1) * kSmallBytes;
       ++rest) {
    if ((room - rest) % kLargeThatFit == 0) return (room - rest) / kLargeThatFit - gameBytes(0, 1);
  }
  return 0;
}
constexpr std::size_t kLargeName = largeNameLength();
static_assert(kLargeName > 0);
// The whole create body must be one the service reads.
static_assert(kLargeName + std::string_view(R"({"username":"","gamename":"g"})").size() <=
              http::kMaxBodyBytes);

/// A field of /proc/PID/status in bytes ("VmRSS:", "VmHWM:").
std::size_t statusBytes(pid_t pid, const char* field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) {
      kib = std::strtoull(line + std::strlen(field), nullptr, 10);
    }
  }
  std::fclose(f);
  return kib * 1024;
}

std::string metricsPage(unsigned short port) {
  return replyBody(testing_support::exchange(port, testing_support::getRequest("/metrics")));
}

/// Whether `reply` is the whole refusal of a full registry.
::testing::AssertionResult isUnavailable(const std::string& reply) {
  if (statusOf(reply) == 503 && testing_support::headerOf(reply, "Retry-After") == "1" &&
      replyBody(reply) == R"({"state":"unavailable_error"})") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not the 503 refusal: " << reply.substr(0, 300);
}

std::size_t countLines(const std::string& text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

struct Service {
  unsigned short port = freePort();
  unsigned short metricsPort = freePort();
  std::unique_ptr<ServiceProcess> process;

  explicit Service(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--listen",         "127.0.0.1:" + std::to_string(port),       "--threads", "2",
        "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<ServiceProcess>(kBinary, args);
  }
};

TEST(RegistryBudget, AFloodOfLargeNamesFillsItAndIsRefusedWhileStoredGamesStay) {
  Service service({"--max-registry-bytes", std::to_string(kBudget / kMiB) + "M"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  const pid_t pid = service.process->pid();

  std::map<std::string, std::string> early;  // token -> record
  {
    WireClient client(service.port);
    for (int i = 0; i < kEarlyGames; ++i) {
      client.send(createRequest("pre", "game"));
      const std::string reply = client.readReply();
      ASSERT_EQ(statusOf(reply), 200) << reply;
      early[tokenOf(replyBody(reply))] = replyBody(reply);
    }
  }
  ASSERT_EQ(early.size(), std::size_t{kEarlyGames});
  const std::size_t before = statusBytes(pid, "VmRSS:");

  // The flood, and meanwhile joins of the games stored before it.
  const std::string large = createRequest(std::string(kLargeName, 'n'), "g");
  std::atomic<int> created{0}, refused{0}, joins{0};
  std::mutex mutex;  // guards failures
  std::vector<std::string> failures;
  const auto deadline = std::chrono::steady_clock::now() + kFloodTime;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(mutex);
    if (failures.size() < 5) failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kFloodConnections; ++c) {
    threads.emplace_back([&] {
      WireClient client(service.port);
      while (std::chrono::steady_clock::now() < deadline) {
        client.send(large);
        const std::string reply = client.readReply(10s);
        if (statusOf(reply) == 200 && tokenOf(replyBody(reply)).size() == 32) {
          ++created;
        } else if (isUnavailable(reply)) {
          ++refused;
        } else {
          return fail("flood: " + reply.substr(0, 200));
        }
      }
    });
  }
  threads.emplace_back([&] {
    WireClient client(service.port);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [token, record] : early) {
        client.send(joinRequest(token));
        const std::string reply = client.readReply();
        if (replyBody(reply) != record) return fail("join: " + reply.substr(0, 200));
        ++joins;
      }
    }
  });
  std::size_t highest = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    highest = std::max(highest, statusBytes(pid, "VmRSS:"));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : threads) t.join();
  const std::size_t peak = statusBytes(pid, "VmHWM:");

  ASSERT_TRUE(service.process->running()) << service.process->err();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(created.load(), static_cast<int>(kLargeThatFit));
  EXPECT_GT(refused.load(), 0) << "the flood never reached the budget";
  EXPECT_GT(joins.load(), 0);
  const double mib = static_cast<double>(kMiB);
  std::printf(
      "resident set: %.1f MiB before the flood, %.1f MiB at most while sampled, peak %.1f "
      "MiB; %d refused creates\n",
      static_cast<double>(before) / mib, static_cast<double>(highest) / mib,
      static_cast<double>(peak) / mib, refused.load());
  if (!kSanitized) {
    EXPECT_LT(highest, kBudget + kOverhead);
    EXPECT_LT(peak, kBudget + kOverhead);
  }

  // A large game is still refused; small ones fit in the room left, then
  // they are refused too.
  WireClient client(service.port);
  client.send(large);
  EXPECT_TRUE(isUnavailable(client.readReply(10s)));
  for (int i = 0; i < kSmallThatFit; ++i) {
    client.send(createRequest("s", "t"));
    const std::string reply = client.readReply();
    ASSERT_EQ(statusOf(reply), 200) << "small game " << i << ": " << reply;
    const std::string token = tokenOf(replyBody(reply));
    client.send(joinRequest(token));
    EXPECT_EQ(replyBody(client.readReply()), replyBody(reply));
  }
  client.send(createRequest("s", "t"));
  EXPECT_TRUE(isUnavailable(client.readReply()));
  for (const auto& [token, record] : early) {
    client.send(joinRequest(token));
    EXPECT_EQ(replyBody(client.readReply()), record);
  }

  // What the metrics say of it.
  const std::string page = metricsPage(service.metricsPort);
  EXPECT_EQ(sampleOf(page, "tavlora_registry_budget_bytes"), static_cast<double>(kBudget));
  EXPECT_EQ(sampleOf(page, "tavlora_registry_bytes"),
            static_cast<double>(kEarlyBytes + kLargeThatFit * gameBytes(kLargeName, 1) +
                                kSmallThatFit * kSmallBytes));
  EXPECT_EQ(sampleOf(page, "tavlora_games_stored"),
            static_cast<double>(kEarlyGames + kLargeThatFit + kSmallThatFit));
  EXPECT_EQ(
      sampleOf(page, R"(tavlora_http_requests_total{route="creategame",outcome="unavailable"})"),
      static_cast<double>(refused.load() + 2));

  // One line says that the budget was reached, however many were refused.
  EXPECT_EQ(countLines(service.process->err(), "budget"), 1u) << service.process->err();
}

TEST(RegistryBudget, WithoutTheOptionItIsHalfTheMemoryTheProcessMayUse) {
  const std::optional<std::uint64_t> half = host::defaultRegistryBudgetBytes();
  ASSERT_TRUE(half.has_value()) << "the memory of this machine cannot be read";
  Service service({});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  ASSERT_TRUE(service.process->waitUntilListening(service.metricsPort)) << service.process->err();
  EXPECT_EQ(sampleOf(metricsPage(service.metricsPort), "tavlora_registry_budget_bytes"),
            static_cast<double>(*half));
}

}  // namespace
