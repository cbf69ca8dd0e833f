// The service binary with a per-client create limit: creates past a
// client's burst are answered 429 with the time to wait, joins never are,
// clients count apart, X-Forwarded-For names the client only when a trusted
// proxy sends it, and the table of clients stays within its bound however
// many addresses come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "limit/create_limit.h"
#include "support/lobby_requests.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using testing_support::createRequest;
using testing_support::headerOf;
using testing_support::joinRequest;
using testing_support::replyBody;
using testing_support::sampleOf;
using testing_support::statusOf;
using testing_support::tokenOf;
using testing_support::WireClient;

struct Service : testing_support::ServiceOnFreePorts {
  explicit Service(std::vector<std::string> extra)
      : ServiceOnFreePorts(TAVLORA_SERVER_BINARY, extra) {}
  std::string metrics() const {
    return replyBody(
        testing_support::exchange(metricsPort, testing_support::getRequest("/metrics")));
  }
};

/// A create from a page, with extra header lines (each ending in CRLF).
std::string create(std::string_view extraHeaders = "") {
  std::string request = createRequest("u", "g");
  request.insert(request.find("\r\n") + 2,
                 "Origin: http://game.example\r\n" + std::string(extraHeaders));
  return request;
}

/// One exchange on a connection made from the loopback address `from`.
std::string exchangeFrom(const char* from, unsigned short port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  std::string reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    const std::string sent = request.substr(0, request.find("\r\n") + 2) + "Connection: close\r\n" +
                             request.substr(request.find("\r\n") + 2);
    if (::write(fd, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    }
  }
  ::close(fd);
  return reply;
}

constexpr std::string_view kLimited = R"({"state":"ratelimit_error"})";

TEST(CreateLimit, ABurstThenTheRateThenARefusalWithTheTimeToWait) {
  Service service({"--create-limit", "1/s,3"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  WireClient client(service.port);
  std::string token;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    client.send(create());
    const std::string reply = client.readReply();
    ASSERT_EQ(statusOf(reply), 200) << "create " << i << " of the burst: " << reply;
    token = tokenOf(replyBody(reply));
  }
  client.send(create());
  const std::string refused = client.readReply();
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(headerOf(refused, "Retry-After"), "1");
  EXPECT_EQ(headerOf(refused, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(refused, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(headerOf(refused, "Vary"), "Origin");
  EXPECT_EQ(replyBody(refused), kLimited);

  // Joins are not limited.
  for (int i = 0; i < 10; ++i) {
    client.send(joinRequest(token));
    EXPECT_EQ(tokenOf(replyBody(client.readReply())), token);
  }
  // Another address has a burst of its own.
  EXPECT_EQ(statusOf(exchangeFrom("127.0.0.2", service.port, create())), 200);
  // A token comes back after a second; one, not a burst.
  std::this_thread::sleep_until(start + 1100ms);
  client.send(create());
  EXPECT_EQ(statusOf(client.readReply()), 200);
  client.send(create());
  EXPECT_EQ(statusOf(client.readReply()), 429);

  const std::string page = service.metrics();
  EXPECT_EQ(
      sampleOf(page, R"(tavlora_http_requests_total{route="creategame",outcome="rate_limited"})"),
      2.0);
  EXPECT_EQ(sampleOf(page, "tavlora_create_limit_buckets"), 2.0);
}

TEST(CreateLimit, ForwardedForNamesTheClientOnlyFromATrustedProxy) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool forwardedCounts;
  } cases[] = {
      {"no trusted proxy", {}, false},
      {"the peer trusted", {"--trusted-proxy", "127.0.0.0/8"}, true},
      {"another proxy trusted", {"--trusted-proxy", "10.0.0.0/8"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--create-limit", "1/m,2"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Service service(options);
    ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
    WireClient client(service.port);
    // Five clients behind the proxy, two creates each: within each burst.
    int ok = 0;
    for (int i = 1; i <= 5; ++i) {
      for (int n = 0; n < 2; ++n) {
        client.send(create("X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n"));
        ok += statusOf(client.readReply()) == 200;
      }
    }
    // Believed, five clients of two creates; else one client, the peer.
    EXPECT_EQ(ok, c.forwardedCounts ? 10 : 2);
  }
}

TEST(CreateLimit, TrustedHopsAreSkippedAndEachForwardedClientCountsApart) {
  Service service(
      {"--create-limit", "1/m,2", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  WireClient client(service.port);
  int ok = 0;
  for (int i = 1; i <= 5; ++i) {
    for (int n = 0; n < 3; ++n) {
      client.send(create("X-Forwarded-For: 198.51.100." + std::to_string(i) + ", 10.1.1.1\r\n"));
      ok += statusOf(client.readReply()) == 200;
    }
  }
  EXPECT_EQ(ok, 10) << "two of three creates for each of five clients";
}

TEST(CreateLimit, AFloodFromManyAddressesKeepsTheTableWithinItsBound) {
  Service service({"--create-limit", "1/m,1", "--trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(service.process->waitUntilListening(service.port)) << service.process->err();
  constexpr int kClients = 100000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      WireClient client(service.port);
      for (int i = t; i < kClients; i += 4) {
        client.send(create("X-Forwarded-For: 10." + std::to_string(i >> 16) + "." +
                           std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
                           "\r\n"));
        if (statusOf(client.readReply()) != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each forged client made its first create, within its burst.
  EXPECT_EQ(failures.load(), 0);
  const auto buckets = sampleOf(service.metrics(), "tavlora_create_limit_buckets");
  ASSERT_TRUE(buckets.has_value());
  EXPECT_GT(*buckets, 1000.0);
  EXPECT_LE(*buckets, static_cast<double>(limit::CreateLimiter::kDefaultMaxBuckets));
  EXPECT_TRUE(service.process->running());
}

}  // namespace
