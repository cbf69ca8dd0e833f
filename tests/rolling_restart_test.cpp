// Two instances of the service binary share one Redis behind nginx. While a
// few clients create and join games through nginx, each instance in turn is
// ended with SIGTERM, waited for and started again on its port: the clients
// see no failed request, and every game whose create reply arrived is found
// through either instance afterwards.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/external_process.h"
#include "support/lobby_requests.h"
#include "support/nginx.h"
#include "support/redis_server.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::createRequest;
using testing_support::joinRequest;
using testing_support::Nginx;
using testing_support::RedisServer;
using testing_support::replyBody;
using testing_support::ServiceProcess;
using testing_support::statusOf;
using testing_support::tokenOf;
using testing_support::WireClient;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
constexpr int kClients = 4;
/// Load before the first restart, between the two, and after the second.
/// nginx leaves out an instance that refused a connection for fail_timeout
/// (1 s) and takes it back only after a request in a later second of its
/// clock has succeeded: up to 2 s. The other instance must be back by the
/// time its own turn comes.
constexpr auto kSettle = 2500ms;

/// One instance of the service on a fixed port of 127.0.0.1, started again on
/// the same port after it ends.
class Instance {
 public:
  Instance(unsigned short port, std::string registry)
      : port_(port), registry_(std::move(registry)) {}

  bool start() {
    process_ = std::make_unique<ServiceProcess>(
        kBinary,
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--threads", "2",
                                 "--registry", registry_, "--shutdown-timeout", "5"});
    return process_->waitUntilListening(port_);
  }
  /// SIGTERM, then the wait status of its end; -1 when it does not end.
  int terminate() {
    process_->signal(SIGTERM);
    return process_->wait(10s);
  }
  unsigned short port() const { return port_; }
  std::string err() { return process_->err(); }

 private:
  unsigned short port_;
  std::string registry_;
  std::unique_ptr<ServiceProcess> process_;
};

/// A game as its create reply gave it.
struct Created {
  std::string token;
  std::string record;
};

/// What the clients saw.
struct Seen {
  std::atomic<int> requests{0};
  std::atomic<int> closes{0};  // replies that ended their connection
  std::mutex mutex;            // guards the two lists
  std::vector<Created> games;
  std::vector<std::string> failures;

  void fail(std::string what) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  }
};

/// Creates and joins through nginx on one kept connection until `stop`,
/// each join asking for a game this client created before.
void client(unsigned short port, int id, const std::atomic<bool>& stop, Seen& seen) {
  auto connection = std::make_unique<WireClient>(port);
  std::vector<Created> mine;
  // One exchange; a reply that is not whole and 200 is a failure, after which
  // the client goes on on a new connection.
  const auto exchange = [&](const std::string& request, const char* what) -> std::string {
    ++seen.requests;
    connection->send(request);
    std::string reply = connection->readReply(10s);

    if (statusOf(reply) != 200) {
      seen.fail(std::string(what) + ": " + (reply.empty() ? "no reply" : reply.substr(0, 300)));
      connection = std::make_unique<WireClient>(port);
      return "";
    }
    // A reply that ends the connection is the last on it.
    if (testing_support::headerOf(reply, "Connection") == "close") {
      ++seen.closes;
      connection = std::make_unique<WireClient>(port);
    }
    return replyBody(reply);
  };
  for (int n = 0; !stop.load(); ++n) {
    const std::string username = "c" + std::to_string(id);
    const std::string gamename = "g" + std::to_string(n);
    const std::string body = exchange(createRequest(username, gamename), "create");
    if (body.empty()) continue;
    const Created game{tokenOf(body), body};
    if (body != R"({"token":")" + game.token + R"(","username":")" + username +
                    R"(","gamename":")" + gamename + "\"}") {
      seen.fail("create answered " + body);
      continue;
    }
    mine.push_back(game);
    {
      std::lock_guard lock(seen.mutex);
      seen.games.push_back(game);
    }
    const Created& earlier = mine[static_cast<std::size_t>(n) * 7 % mine.size()];
    const std::string joined = exchange(joinRequest(earlier.token), "join");
    if (!joined.empty() && joined != earlier.record) {
      seen.fail("join of " + earlier.token + " answered " + joined);
    }
  }
}

TEST(RollingRestart, NoClientSeesAFailureAndEveryCreatedGameStays) {
  if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
  RedisServer redis;
  ASSERT_TRUE(redis.started()) << redis.log();
  std::vector<std::unique_ptr<Instance>> instances;
  for (int i = 0; i < 2; ++i) {
    instances.push_back(std::make_unique<Instance>(testing_support::freePort(), redis.url()));
    ASSERT_TRUE(instances.back()->start()) << instances.back()->err();
  }
  Nginx nginx({instances[0]->port(), instances[1]->port()});

  Seen seen;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] { client(nginx.port(), id, stop, seen); });
  }
  std::this_thread::sleep_for(kSettle);
  for (auto& instance : instances) {
    const int requestsBefore = seen.requests.load();
    const int status = instance->terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "port " << instance->port() << ": "
        << (status == -1 ? "did not end" : testing_support::describeWaitStatus(status)) << "\n"
        << instance->err();
    EXPECT_GT(seen.requests.load(), requestsBefore) << "the load stopped while an instance drained";
    ASSERT_TRUE(instance->start()) << instance->err();
    std::this_thread::sleep_for(kSettle);
  }
  stop = true;
  for (auto& t : clients) t.join();

  std::string failures;
  for (std::size_t i = 0; i < seen.failures.size() && i < 10; ++i) {
    failures += seen.failures[i] + "\n";
  }
  EXPECT_EQ(seen.failures.size(), 0u) << failures << "nginx:\n" << nginx.errorLog();
  EXPECT_GT(seen.games.size(), 100u) << "too little load to show anything";
  std::printf(
      "%d requests through nginx, %zu games created, %zu failures, %d connections "
      "ended by nginx\n",
      seen.requests.load(), seen.games.size(), seen.failures.size(), seen.closes.load());

  // Every game told to a client is found through each instance.
  std::vector<int> missing(instances.size(), 0);
  std::vector<std::thread> checks;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    checks.emplace_back([&, i] {
      WireClient direct(instances[i]->port());
      for (const Created& game : seen.games) {
        direct.send(joinRequest(game.token));
        if (replyBody(direct.readReply()) != game.record) ++missing[i];
      }
    });
  }
  for (auto& t : checks) t.join();
  for (std::size_t i = 0; i < instances.size(); ++i) {
    EXPECT_EQ(missing[i], 0) << "games not found through port " << instances[i]->port();
  }
}

}  // namespace
