// The service binary on the Redis store, against real redis-server processes:
// instances sharing games, durability across crashes, faults under load, and
// the same replies as on the in-memory store.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/external_process.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/run_command.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::occurrences;
using testing_support::RedisServer;
using testing_support::WireClient;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
/// The service's --registry-timeout in these tests, and what a request may
/// take beyond it on a busy machine.
constexpr auto kTimeout = 500ms;
constexpr auto kSlack = 500ms;
constexpr std::string_view kUnavailable = R"({"state":"unavailable_error"})";

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: lobby\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string createRequest(std::string_view username, std::string_view gamename = "game") {
  return post("/tavlora/creategame", R"({"username":")" + std::string(username) +
                                         R"(","gamename":")" + std::string(gamename) + "\"}");
}

std::string joinRequest(std::string_view token) {
  return post("/tavlora/joingame", R"({"token":")" + std::string(token) + "\"}");
}

int statusOf(std::string_view reply) {
  return reply.size() >= 12 && reply.starts_with("HTTP/1.")
             ? std::stoi(std::string(reply.substr(9, 3)))
             : 0;
}

/// The token of a game record reply's body, or "".
std::string tokenOf(std::string_view body) {
  constexpr std::string_view prefix = R"({"token":")";
  if (!body.starts_with(prefix) || body.size() < prefix.size() + 32) return "";
  return std::string(body.substr(prefix.size(), 32));
}

/// "" when `reply` is the store's unavailable reply, else what is wrong with it.
std::string checkUnavailable(const std::string& reply) {
  if (statusOf(reply) != 503) return "status " + std::to_string(statusOf(reply));
  if (reply.find("\r\nRetry-After: 1\r\n") == std::string::npos) return "no Retry-After: 1";
  if (reply.find("\r\nContent-Type: application/json\r\n") == std::string::npos) {
    return "no JSON content type";
  }
  if (testing_support::replyBody(reply) != kUnavailable) return "body " + reply;
  return "";
}

/// The service binary on a free port of 127.0.0.1 with two event loops.
class Service {
 public:
  explicit Service(std::vector<std::string> args) : port_(testing_support::freePort()) {
    args_ = {kBinary, "--listen", "127.0.0.1:" + std::to_string(port_), "--threads", "2"};
    args_.insert(args_.end(), args.begin(), args.end());
    EXPECT_TRUE(start()) << log();
  }
  unsigned short port() const { return port_; }
  bool start() {
    testing_support::ProcessOptions options;
    options.argv = args_;
    options.logPath = dir_.file("service.log");
    process_.reset();
    process_ = std::make_unique<testing_support::ExternalProcess>(options);
    return process_->waitForPort(port_, 10s);
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait(10s);
  }
  std::string log() const { return process_ ? process_->log() : ""; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }

 private:
  testing_support::TempDir dir_{"tavlora-service"};
  unsigned short port_;
  std::vector<std::string> args_;
  std::unique_ptr<testing_support::ExternalProcess> process_;
};

std::vector<std::string> withTimeout(std::vector<std::string> args) {
  args.insert(args.end(), {"--registry-timeout", std::to_string(kTimeout.count())});
  return args;
}

/// Creates `count` games; their create replies' bodies by token.
std::map<std::string, std::string> createGames(unsigned short port, int count) {
  std::map<std::string, std::string> games;
  WireClient client(port);
  for (int i = 0; i < count; ++i) {
    client.send(createRequest("player " + std::to_string(i)));
    const std::string reply = client.readReply();
    EXPECT_EQ(statusOf(reply), 200) << reply;
    const std::string body = testing_support::replyBody(reply);
    games[tokenOf(body)] = body;
  }
  return games;
}

/// The games that a join on `port` does not answer with their own record.
std::vector<std::string> missingGames(unsigned short port,
                                      const std::map<std::string, std::string>& games) {
  std::vector<std::string> missing;
  WireClient client(port);
  for (const auto& [token, body] : games) {
    client.send(joinRequest(token));
    const std::string reply = client.readReply();
    if (statusOf(reply) != 200 || testing_support::replyBody(reply) != body) {
      missing.push_back(token + ": " + reply);
    }
  }
  return missing;
}

TEST(RedisService, TwoInstancesOnOneRedisShareTheirGames) {
  RedisServer redis;
  Service first({"--registry", redis.url()});
  Service second({"--registry", redis.url()});
  const auto games = createGames(first.port(), 50);
  EXPECT_EQ(missingGames(second.port(), games), std::vector<std::string>{});
  const auto more = createGames(second.port(), 50);
  EXPECT_EQ(missingGames(first.port(), more), std::vector<std::string>{});
  EXPECT_EQ(redis.cli({"DBSIZE"}), "100");
}

TEST(RedisService, KeepsEveryAcknowledgedGameWhenServiceAndRedisAreKilled) {
  RedisServer redis({.settings = {"--appendonly", "yes", "--appendfsync", "always"}});
  Service service({"--registry", redis.url()});
  const auto games = createGames(service.port(), 300);
  service.kill();
  redis.kill();
  ASSERT_TRUE(redis.restart()) << redis.log();
  ASSERT_TRUE(service.start()) << service.log();
  EXPECT_EQ(missingGames(service.port(), games), std::vector<std::string>{});
}

TEST(RedisService, StartsWithTheStoreOutOfReachAndServesOnceItAnswers) {
  const unsigned short redisPort = testing_support::freePort();
  Service service(withTimeout(
      {"--registry", "redis://:not-in-logs@127.0.0.1:" + std::to_string(redisPort) + "/1"}));
  EXPECT_TRUE(service.running());
  const std::string line = "registry: redis://:***@127.0.0.1:" + std::to_string(redisPort) +
                           "/1 cannot be reached (connect: Connection refused)";
  EXPECT_TRUE(testing_support::waitUntil(2s, [&] {
    return service.log().find(line) != std::string::npos;
  })) << service.log();
  const std::string log = service.log();
  EXPECT_EQ(log.find("not-in-logs"), std::string::npos) << log;
  EXPECT_EQ(checkUnavailable(testing_support::exchange(service.port(), createRequest("ann"))), "");

  RedisServer redis({.password = "not-in-logs", .port = redisPort});
  ASSERT_TRUE(redis.started());
  EXPECT_TRUE(testing_support::waitUntil(2s, [&] {
    return statusOf(testing_support::exchange(service.port(), createRequest("ann"))) == 200;
  }));
  EXPECT_NE(redis.cli({"-n", "1", "DBSIZE"}), "0");
  EXPECT_TRUE(testing_support::waitUntil(2s, [&] {
    return service.log().find("registry: node 127.0.0.1:" + std::to_string(redisPort) +
                              " answers now, ") != std::string::npos;
  })) << service.log();
}

TEST(RedisService, RefusesAtStartAConfigurationThatCannotWork) {
  RedisServer guarded({.password = "right"});
  RedisServer clusterNode({.cluster = true});
  RedisServer plain;
  const std::string guardedAt = "127.0.0.1:" + std::to_string(guarded.port());
  const struct {
    std::string name;
    std::string url;
    std::string says;    // in the line
    std::string change;  // what the line says to change
  } cases[] = {
      {"a password required and none given", "redis://" + guardedAt, "NOAUTH", "give the password"},
      {"a wrong password", "redis://:wrong@" + guardedAt, "WRONGPASS", "password"},
      {"a database the server does not have", "redis://:right@" + guardedAt + "/99",
       "DB index is out of range", "database"},
      {"a node of a Cluster named as a single server",
       "redis://127.0.0.1:" + std::to_string(clusterNode.port()), "node of a Redis Cluster",
       "redis-cluster:// instead of redis://"},
      {"a single server named as a Cluster",
       "redis-cluster://127.0.0.1:" + std::to_string(plain.port()), "cluster support disabled",
       "redis:// instead of redis-cluster://"},
      {"a wrong password for a Cluster", "redis-cluster://:wrong@" + guardedAt, "WRONGPASS",
       "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("tavlora-refused");
    const Clock::time_point start = Clock::now();
    testing_support::ExternalProcess service(
        {.argv = {kBinary, "--listen", "127.0.0.1:" + std::to_string(testing_support::freePort()),
                  "--registry", c.url, "--registry-timeout", std::to_string(kTimeout.count())},
         .workdir = "",
         .logPath = dir.file("service.log")});
    const std::optional<int> status = service.wait(kTimeout + kSlack + 2s);
    ASSERT_TRUE(status) << "still running: " << service.log();
    EXPECT_LT(Clock::now() - start, kTimeout + kSlack + 1s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << testing_support::describeWaitStatus(*status);
    const std::string log = service.log();
    EXPECT_NE(log.find("registry: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_EQ(log.find(":right@"), std::string::npos) << log;
    // The last line says what to change.
    const std::size_t last = log.rfind("registry: ");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_NE(log.find(c.says, last), std::string::npos) << log;
    EXPECT_NE(log.find(c.change, last), std::string::npos) << log;
  }
}

TEST(RedisService, SaysOnceWhenTheStoreGoesAndOnceWhenItComesBack) {
  RedisServer redis;
  Service service(withTimeout({"--registry", redis.url()}));
  const std::string node = "node 127.0.0.1:" + std::to_string(redis.port());
  const struct {
    std::string name;
    std::function<void()> begin;
    std::function<void()> end;
  } faults[] = {
      {"paused and resumed", [&] { redis.pause(); }, [&] { redis.resume(); }},
      {"killed and started again", [&] { redis.kill(); },
       [&] { ASSERT_TRUE(redis.restart()) << redis.log(); }},
  };
  // The port listens before the start-up probe has asked the store: a fault
  // that comes before that probe's answer is said as a start without it.
  ASSERT_TRUE(testing_support::waitUntil(kTimeout + 3s, [&] {
    return statusOf(testing_support::exchange(service.port(), createRequest("ann"))) == 200;
  })) << service.log();
  std::size_t downs = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.begin();
    // Requests meanwhile write no line of their own.
    for (int i = 0; i < 20; ++i) testing_support::exchange(service.port(), createRequest("ann"));
    EXPECT_TRUE(testing_support::waitUntil(kTimeout + 3s, [&] {
      return occurrences(service.log(), node + " does not answer") == downs + 1;
    })) << service.log();
    std::this_thread::sleep_for(2s);  // checks go on failing, and say nothing more
    fault.end();
    EXPECT_TRUE(testing_support::waitUntil(kTimeout + 3s, [&] {
      return occurrences(service.log(), node + " answers again, after ") == downs + 1;
    })) << service.log();
    ++downs;
    EXPECT_EQ(occurrences(service.log(), node + " does not answer"), downs) << service.log();
    // The loops' own connections come back at their next call, after their pause.
    EXPECT_TRUE(testing_support::waitUntil(2s, [&] {
      return statusOf(testing_support::exchange(service.port(), createRequest("ann"))) == 200;
    }));
  }
}

// The readiness probe follows the store's health checks: a load balancer
// stops sending to an instance whose store is gone, and comes back with it.
TEST(RedisService, TheReadinessProbeFollowsTheStoresHealth) {
  RedisServer redis;
  ASSERT_TRUE(redis.started()) << redis.log();
  const unsigned short admin = testing_support::freePort();
  Service service(withTimeout(
      {"--registry", redis.url(), "--admin-listen", "127.0.0.1:" + std::to_string(admin)}));
  const auto readyz = [admin] {
    return testing_support::replyBody(
        testing_support::exchange(admin, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n"));
  };
  const auto livez = [admin] {
    return testing_support::replyBody(
        testing_support::exchange(admin, "GET /livez HTTP/1.1\r\nHost: x\r\n\r\n"));
  };
  EXPECT_TRUE(testing_support::waitUntil(5s, [&] { return readyz() == "ok\n"; })) << readyz();

  redis.kill();
  EXPECT_TRUE(testing_support::waitUntil(5s, [&] {
    return readyz() == "not ready: store unavailable\n";
  })) << readyz();
  EXPECT_EQ(livez(), "ok\n") << "alive: a restart would not bring the store back";

  ASSERT_TRUE(redis.restart()) << redis.log();
  EXPECT_TRUE(testing_support::waitUntil(5s, [&] { return readyz() == "ok\n"; })) << readyz();
}

/// The command line of process `pid` as ps shows it: its arguments joined by spaces.
std::string commandLineOf(pid_t pid) {
  std::string text = testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

TEST(RedisService, AuthenticatesWithThePasswordFileWhichNoCommandLineOrLogShows) {
  constexpr std::string_view kPassword = "file-secret-7Qz";
  RedisServer redis({.password = std::string(kPassword)});
  ASSERT_TRUE(redis.started()) << redis.log();
  testing_support::TempDir secrets("tavlora-secrets");
  const std::string file = secrets.file("registry-password");
  testing_support::writeFile(file, std::string(kPassword) + "\n");

  Service service(withTimeout({"--registry", redis.url(), "--registry-password-file", file}));
  const auto games = createGames(service.port(), 5);
  EXPECT_EQ(games.size(), 5u);
  EXPECT_EQ(missingGames(service.port(), games), std::vector<std::string>{});
  EXPECT_EQ(redis.cli({"DBSIZE"}), "5");

  const std::string commandLine = commandLineOf(service.pid());
  EXPECT_NE(commandLine.find("--registry-password-file " + file), std::string::npos) << commandLine;
  EXPECT_EQ(commandLine.find(kPassword), std::string::npos) << commandLine;
  const std::string ps =
      testing_support::runCommand({"ps", "-ww", "-o", "args=", "-p", std::to_string(service.pid())})
          .output;
  EXPECT_NE(ps.find("tavlora-server"), std::string::npos) << ps;
  EXPECT_EQ(ps.find(kPassword), std::string::npos) << ps;
  EXPECT_EQ(service.log().find(kPassword), std::string::npos) << service.log();

  // What the file holds is what is sent: Redis refuses another password, and
  // the service ends on it at start, naming the option but not the password.
  testing_support::writeFile(file, "not-the-password\n");
  testing_support::ServiceProcess wrong(
      kBinary, {"--listen", "127.0.0.1:" + std::to_string(testing_support::freePort()),
                "--registry", redis.url(), "--registry-password-file", file});
  const int status = wrong.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = wrong.err();
  EXPECT_NE(err.find("WRONGPASS"), std::string::npos) << err;
  EXPECT_NE(err.find("--registry-password-file"), std::string::npos) << err;
  EXPECT_EQ(err.find("not-the-password"), std::string::npos) << err;
  EXPECT_EQ(redis.cli({"DBSIZE"}), "5");
}

// A user of Redis's ACLs with the password in the file: the URL names the user
// with an empty password.
TEST(RedisService, AUserWithThePasswordFromTheFile) {
  RedisServer redis;
  ASSERT_TRUE(redis.started()) << redis.log();
  redis.cli({"ACL", "SETUSER", "lobby", "on", ">lobby-secret", "~tavlora:*", "+set", "+get",
             "+echo", "+ping"});
  testing_support::TempDir secrets("tavlora-secrets");
  const std::string file = secrets.file("registry-password");
  testing_support::writeFile(file, "lobby-secret\n");
  Service service(
      withTimeout({"--registry", "redis://lobby:@127.0.0.1:" + std::to_string(redis.port()),
                   "--registry-password-file", file}));
  EXPECT_EQ(createGames(service.port(), 3).size(), 3u);
  EXPECT_EQ(redis.cli({"DBSIZE"}), "3");
}

/// Requests from several clients at once: creates, and joins of games they
/// created. Every reply is checked as it comes.
class HttpLoad {
 public:
  HttpLoad(unsigned short port, unsigned clients) {
    for (unsigned i = 0; i < clients; ++i) threads_.emplace_back([this, port, i] { run(port, i); });
  }
  ~HttpLoad() { finish(); }
  void finish() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::size_t replies() const { return replies_; }
  std::size_t unavailable() const { return unavailable_; }
  std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowest_.load()); }
  /// Every game whose create reply arrived, its body by token.
  std::map<std::string, std::string> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::vector<std::string> wrong() {
    std::lock_guard lock(mutex_);
    return wrong_;
  }

 private:
  void run(unsigned short port, unsigned client) {
    std::unique_ptr<WireClient> wire = std::make_unique<WireClient>(port);
    std::vector<std::pair<std::string, std::string>> mine;
    std::mt19937 random(client);
    for (std::size_t n = 0; !stopping_; ++n) {
      const bool join = !mine.empty() && n % 2 == 1;
      const auto* game = join ? &mine[random() % mine.size()] : nullptr;
      const std::string name = "client " + std::to_string(client) + " game " + std::to_string(n);
      const Clock::time_point start = Clock::now();
      wire->send(join ? joinRequest(game->first) : createRequest(name));
      const std::string reply = wire->readReply(10s);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      long long seen = slowest_.load();
      while (took > seen && !slowest_.compare_exchange_weak(seen, took)) {
      }
      ++replies_;
      const std::string body = testing_support::replyBody(reply);
      std::string wrong;
      if (statusOf(reply) == 503) {
        wrong = checkUnavailable(reply);
        ++unavailable_;
      } else if (statusOf(reply) != 200) {
        wrong = "status " + std::to_string(statusOf(reply)) + ": " + reply;
      } else if (join && body != game->second) {
        wrong = "join of " + game->first + " answered " + body;
      } else if (!join && (tokenOf(body).empty() || body.find(name) == std::string::npos)) {
        wrong = "create answered " + body;
      } else if (!join) {
        mine.emplace_back(tokenOf(body), body);
        std::lock_guard lock(mutex_);
        created_[tokenOf(body)] = body;
      }
      if (!wrong.empty()) {
        std::lock_guard lock(mutex_);
        wrong_.push_back(std::move(wrong));
      }
      if (reply.empty()) wire = std::make_unique<WireClient>(port);
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> replies_{0};
  std::atomic<std::size_t> unavailable_{0};
  std::atomic<long long> slowest_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> created_;  // guarded by mutex_
  std::vector<std::string> wrong_;              // guarded by mutex_
};

/// How long until creates on fresh connections, enough to reach every event
/// loop, answer 200 again; nothing when not within `limit`.
std::optional<std::chrono::milliseconds> timeToServe(unsigned short port,
                                                     std::chrono::milliseconds limit) {
  const Clock::time_point start = Clock::now();
  int inARow = 0;
  while (Clock::now() - start < limit) {
    if (statusOf(testing_support::exchange(port, createRequest("probe"))) == 200) {
      if (++inARow == 4) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
    } else {
      inARow = 0;
      std::this_thread::sleep_for(5ms);
    }
  }
  return std::nullopt;
}

TEST(RedisService, Answers503UnderLoadWhileRedisIsAwayAndLosesNoAcknowledgedGame) {
  struct Fault {
    std::string name;
    std::function<void(RedisServer&)> begin;
    std::function<void(RedisServer&)> end;
  };
  const Fault faults[] = {
      {"killed and started again", [](RedisServer& r) { r.kill(); },
       [](RedisServer& r) { ASSERT_TRUE(r.restart()) << r.log(); }},
      {"paused and resumed", [](RedisServer& r) { r.pause(); }, [](RedisServer& r) { r.resume(); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    RedisServer redis({.settings = {"--appendonly", "yes", "--appendfsync", "always"}});
    Service service(withTimeout({"--registry", redis.url()}));
    HttpLoad load(service.port(), 8);
    ASSERT_TRUE(testing_support::waitUntil(20s, [&] { return load.replies() >= 2000; }));
    fault.begin(redis);
    std::this_thread::sleep_for(1500ms);
    fault.end(redis);
    EXPECT_TRUE(timeToServe(service.port(), 2s)) << "not serving again within 2 s";
    std::this_thread::sleep_for(300ms);
    load.finish();

    EXPECT_TRUE(service.running());
    EXPECT_EQ(load.wrong(), std::vector<std::string>{});
    EXPECT_GT(load.unavailable(), 0u);
    EXPECT_LT(load.slowest(), kTimeout + kSlack);
    EXPECT_EQ(missingGames(service.port(), load.created()), std::vector<std::string>{});
  }
}

TEST(RedisService, Answers503WhileTheStoreSendsGarbageAndServesOnceRedisTakesItsPlace) {
  auto fake = std::make_unique<testing_support::FakeRedis>(
      testing_support::FakeScript{.reply = testing_support::randomBytes(7)});
  const unsigned short redisPort = fake->port();
  Service service(withTimeout({"--registry", "redis://127.0.0.1:" + std::to_string(redisPort)}));
  HttpLoad load(service.port(), 8);
  ASSERT_TRUE(testing_support::waitUntil(20s, [&] { return load.replies() >= 500; }));
  // Every reply so far was 503: no create succeeded and nothing else came back.
  EXPECT_EQ(load.created().size(), 0u);
  EXPECT_EQ(load.wrong(), std::vector<std::string>{});
  fake.reset();
  RedisServer redis({.port = redisPort});
  ASSERT_TRUE(redis.started());
  EXPECT_TRUE(timeToServe(service.port(), 2s)) << "not serving within 2 s";
  std::this_thread::sleep_for(300ms);
  load.finish();
  EXPECT_TRUE(service.running());
  EXPECT_EQ(load.wrong(), std::vector<std::string>{});
  EXPECT_LT(load.slowest(), kTimeout + kSlack);
  EXPECT_FALSE(load.created().empty());
  EXPECT_EQ(missingGames(service.port(), load.created()), std::vector<std::string>{});
}

/// `reply` with its Date and every token of `tokens` masked.
std::string masked(std::string reply, const std::set<std::string>& tokens) {
  reply = testing_support::maskDate(std::move(reply));
  for (const std::string& token : tokens) {
    for (std::size_t at; (at = reply.find(token)) != std::string::npos;) {
      reply.replace(at, token.size(), "<token>");
    }
  }
  return reply;
}

TEST(RedisService, AnswersEveryRequestAsTheInMemoryStoreDoes) {
  RedisServer redis;
  Service memory({});
  Service onRedis({"--registry", redis.url()});
  const std::string big(200000, 'x');
  // "$TOKEN" stands for the token of the last game the service created.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {createRequest("ann", "friday night"), 200},
      {joinRequest("$TOKEN"), 200},
      {post("/tavlora/joingame", R"({"TOKEN":"$TOKEN","username":"bob","gamename":"x"})"), 200},
      {post("/tavlora/joingame", R"({"token":"$TOKEN "})"), 200},
      {post("/tavlora/joingame", R"({"token":""})"), 200},
      {post("/tavlora/joingame", "{}"), 200},
      {post("/tavlora/joingame", "null"), 200},
      {post("/tavlora/joingame", "{\"token\":1}"), 200},
      {post("/tavlora/joingame", ""), 200},
      {post("/tavlora/creategame",
            R"({"token":"mine","username":"<&>","gamename":"\u0000\ud800"})"),
       200},
      {joinRequest("$TOKEN"), 200},
      {post("/tavlora/creategame", "{\"username\":\"\xff\xc3\",\"gamename\":\"\xe2\x82\xac\"}"),
       200},
      {joinRequest("$TOKEN"), 200},
      {post("/tavlora/creategame", "{}"), 200},
      {joinRequest("$TOKEN"), 200},
      {post("/tavlora/creategame", "null\n"), 200},
      {post("/tavlora/creategame", "{}{}"), 200},
      {post("/tavlora/creategame", R"({"gamename":true})"), 200},
      {createRequest(big, big), 200},
      {joinRequest("$TOKEN"), 200},
      {post("/tavlora/creategame", R"({"username":"cors"})", "Origin: https://example.com\r\n"),
       200},
      {post("/tavlora/joingame", R"({"token":"$TOKEN"})", "Origin: https://example.com\r\n"), 200},
      {"OPTIONS /tavlora/creategame HTTP/1.1\r\nHost: lobby\r\nOrigin: https://a.example\r\n"
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"
       "\r\n",
       200},
      {"POST /tavlora/joingame HTTP/1.0\r\nContent-Length: 22\r\n\r\n{\"token\":\"$TOKEN\"}", 200},
      {"GET /tavlora/joingame HTTP/1.1\r\nHost: lobby\r\n\r\n", 200},
      {post("//tavlora/creategame", "{}"), 301},
      {post("/tavlora/nothing", "{}"), 404},
  };
  struct Side {
    Service& service;
    std::string token;
    std::set<std::string> tokens;
  };
  Side sides[] = {{memory, "", {}}, {onRedis, "", {}}};
  for (const auto& c : cases) {
    std::string replies[2];
    for (int i = 0; i < 2; ++i) {
      std::string request = c.request;
      for (std::size_t at; (at = request.find("$TOKEN")) != std::string::npos;) {
        request.replace(at, 6, sides[i].token);
      }
      if (request.find("HTTP/1.0") != std::string::npos) {
        // The token makes the body longer than its placeholder.
        const std::size_t body = request.find("\r\n\r\n") + 4;
        const std::size_t length = request.find("Content-Length: ") + 16;
        request.replace(length, request.find("\r\n", length) - length,
                        std::to_string(request.size() - body));
      }
      replies[i] = testing_support::exchange(sides[i].service.port(), request);
      const std::string token = tokenOf(testing_support::replyBody(replies[i]));
      if (c.request.find("/tavlora/creategame") != std::string::npos && !token.empty()) {
        sides[i].token = token;
        sides[i].tokens.insert(token);
      }
    }
    const std::string shown = c.request.substr(0, 120);
    EXPECT_EQ(statusOf(replies[0]), c.status) << shown << "\n" << replies[0].substr(0, 300);
    EXPECT_TRUE(masked(replies[0], sides[0].tokens) == masked(replies[1], sides[1].tokens))
        << shown << "\nmemory: " << masked(replies[0], sides[0].tokens).substr(0, 400)
        << "\nredis:  " << masked(replies[1], sides[1].tokens).substr(0, 400);
  }
}

}  // namespace
