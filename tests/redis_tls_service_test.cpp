// The service binary on Redis over TLS (rediss:// and rediss-cluster://),
// against real redis-server processes that speak TLS only, with certificates
// the test makes: creates and joins, what start-up refuses and says, and a
// restart of Redis survived as over plain TCP.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/external_process.h"
#include "support/lobby_requests.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "support/service_process.h"
#include "support/test_certificates.h"
#include "support/wire.h"

namespace {

using testing_support::occurrences;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::RedisServer;
using testing_support::RedisTls;
using testing_support::ServiceProcess;
using testing_support::statusOf;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
/// The service's --registry-timeout here, and what start-up may take beyond it.
constexpr auto kTimeout = 500ms;
constexpr auto kSlack = 1500ms;

/// The test authority and what it signs, made once for the whole binary.
struct Certificates {
  const RedisTls& tls = testing_support::sharedRedisTls();
  /// Another authority, which signed none of the servers, and what it signs.
  testing_support::TestAuthority other{"Another test CA"};
  RedisTls otherTls = RedisTls::signedBy(other);
};

const Certificates& certificates() {
  static const Certificates made;
  return made;
}

/// --registry-ca, and the client certificate when `clientCertificate`.
std::vector<std::string> tlsOptions(const RedisTls& tls, bool clientCertificate = true) {
  std::vector<std::string> args = {"--registry-ca", tls.ca};
  if (clientCertificate) {
    args.insert(args.end(), {"--registry-cert", tls.client.cert, "--registry-key", tls.client.key});
  }
  return args;
}

/// The service on a free port of 127.0.0.1 with two loops, on `url`.
struct Service {
  Service(const std::string& url, const std::vector<std::string>& extra)
      : port(testing_support::freePort()) {
    std::vector<std::string> args = {"--listen",           "127.0.0.1:" + std::to_string(port),
                                     "--threads",          "2",
                                     "--registry",         url,
                                     "--registry-timeout", std::to_string(kTimeout.count())};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<ServiceProcess>(kBinary, args);
    EXPECT_TRUE(process->waitUntilListening(port)) << process->err();
  }

  /// Creates a game; its token, or "" when the create failed.
  std::string create(const std::string& username) const {
    const std::string reply =
        testing_support::exchange(port, testing_support::createRequest(username, "game"));
    if (statusOf(reply) != 200) return "";
    return testing_support::tokenOf(testing_support::replyBody(reply));
  }
  /// The join's status.
  int join(const std::string& token) const {
    return statusOf(testing_support::exchange(port, testing_support::joinRequest(token)));
  }
  /// The status of a create.
  int createStatus() const {
    return statusOf(testing_support::exchange(port, testing_support::createRequest("ann", "game")));
  }

  unsigned short port;
  std::unique_ptr<ServiceProcess> process;
};

TEST(RedisTlsService, CreatesAndJoinsOverRediss) {
  const RedisTls& tls = certificates().tls;
  RedisTls open = tls;
  open.authClients = false;
  const struct {
    std::string name;
    RedisTls server;
    std::string host;  // the URL's
    bool clientCertificate;
  } cases[] = {
      {"a client certificate asked for and given", tls, "127.0.0.1", true},
      {"no client certificate asked for, none given, the host by name", open, "localhost", false},
      {"no client certificate asked for, one given", open, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis({.tls = c.server});
    ASSERT_TRUE(redis.started()) << redis.log();
    Service service("rediss://" + c.host + ":" + std::to_string(redis.port()),
                    tlsOptions(tls, c.clientCertificate));
    std::vector<std::string> tokens;
    for (int i = 0; i < 20; ++i) tokens.push_back(service.create("player " + std::to_string(i)));
    for (const std::string& token : tokens) {
      ASSERT_NE(token, "") << service.process->err();
      EXPECT_EQ(service.join(token), 200) << token;
    }
    EXPECT_EQ(redis.cli({"DBSIZE"}), "20");
    EXPECT_NE(redis.cli({"GET", "tavlora:game:" + tokens.front()}).find(tokens.front()),
              std::string::npos);
    EXPECT_EQ(service.process->err().find("registry: "), std::string::npos)
        << service.process->err();
  }
}

// A certificate refused on either side will not mend by waiting: the service
// ends at start with status 1 and one line that says what failed and what to
// change.
TEST(RedisTlsService, RefusesAtStartACertificateEitherSideRefuses) {
  const Certificates& made = certificates();
  RedisServer redis({.tls = made.tls});
  // A certificate of a trusted authority, for another name.
  RedisTls elsewhere = made.otherTls;
  elsewhere.server = made.other.issue("elsewhere", "other.test", "DNS:other.test");
  RedisServer misnamed({.tls = elsewhere});
  const std::string at = "127.0.0.1:" + std::to_string(redis.port());
  const struct {
    std::string name;
    std::string url;
    std::vector<std::string> options;
    std::string says;
    std::string change;
  } cases[] = {
      {"a CA that did not sign the server's certificate", "rediss://" + at,
       tlsOptions(made.otherTls),
       "redis node " + at + ": TLS handshake failed: certificate verify failed", "--registry-ca"},
      {"the system's CAs, which did not sign it either",
       "rediss://" + at,
       {"--registry-cert", made.tls.client.cert, "--registry-key", made.tls.client.key},
       "certificate verify failed",
       "--registry-ca"},
      {"a certificate for another host", "rediss://127.0.0.1:" + std::to_string(misnamed.port()),
       tlsOptions(made.otherTls), "certificate verify failed (IP address mismatch)",
       "name 127.0.0.1"},
      {"no client certificate for a server that asks for one", "rediss://" + at,
       tlsOptions(made.tls, false), "certificate required", "--registry-cert"},
      {"a client certificate the server does not trust",
       "rediss://" + at,
       {"--registry-ca", made.tls.ca, "--registry-cert", made.otherTls.client.cert,
        "--registry-key", made.otherTls.client.key},
       "redis node " + at + ": TLS",
       "--registry-cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "--listen",           "127.0.0.1:" + std::to_string(testing_support::freePort()),
        "--registry",         c.url,
        "--registry-timeout", std::to_string(kTimeout.count())};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Clock::time_point start = Clock::now();
    ServiceProcess service(kBinary, args);
    const int status = service.wait(kTimeout + kSlack + 5s);
    EXPECT_LT(Clock::now() - start, kTimeout + kSlack);
    ASSERT_TRUE(WIFEXITED(status)) << testing_support::describeWaitStatus(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = service.err();
    EXPECT_EQ(occurrences(err, "\n"), 1u) << "one line: " << err;
    EXPECT_NE(err.find("registry: rediss://127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find(c.change), std::string::npos) << err;
  }
}

// Files of TLS to Redis are read before anything starts: one that cannot
// serve ends the process with status 1 and a line that names it.
TEST(RedisTlsService, AFileThatCannotBeLoadedEndsTheServiceWithStatusOne) {
  const RedisTls& tls = certificates().tls;
  testing_support::TempDir dir("tavlora-redis-tls-bad");
  const std::string absent = dir.file("absent.pem");
  const std::string text = dir.file("text.pem");
  testing_support::writeFile(text, "not a PEM file\n");
  const RedisTls& other = certificates().otherTls;
  const struct {
    std::string ca, cert, key;
    std::string named;  // the file the line names
    std::string why;
  } cases[] = {
      {absent, "", "", absent, "No such file or directory"},
      {text, "", "", text, "no certificate"},
      {dir.path(), "", "", dir.path(), "no certificate"},  // a folder
      {tls.ca, absent, tls.client.key, absent, "No such file or directory"},
      {tls.ca, tls.client.cert, absent, absent, "No such file or directory"},
      {tls.ca, text, tls.client.key, text, "no certificate"},
      {tls.ca, tls.client.cert, text, text, "no private key"},
      {tls.ca, tls.client.cert, other.client.key, other.client.key,
       "does not match the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args = {
        "--listen",      "127.0.0.1:" + std::to_string(testing_support::freePort()),
        "--registry",    "rediss://127.0.0.1:6380",
        "--registry-ca", c.ca};
    if (!c.cert.empty())
      args.insert(args.end(), {"--registry-cert", c.cert, "--registry-key", c.key});
    ServiceProcess service(kBinary, args);
    const int status = service.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(service.out(), "") << "nothing started";
    const std::string err = service.err();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

// Redis killed and started again, or hanging mid-handshake: requests are
// answered 503 meanwhile, the health checks say so once each way, and the
// loops' connections come back with a new handshake.
TEST(RedisTlsService, SurvivesARestartOfRedisAsOverPlainTcp) {
  const RedisTls& tls = certificates().tls;
  RedisServer redis({.settings = {"--appendonly", "yes", "--appendfsync", "always"}, .tls = tls});
  Service service(redis.url(), tlsOptions(tls));
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back(service.create("before " + std::to_string(i)));
  const std::string node = "node 127.0.0.1:" + std::to_string(redis.port());

  redis.kill();
  EXPECT_EQ(service.createStatus(), 503);
  EXPECT_TRUE(testing_support::waitUntil(kTimeout + 3s, [&] {
    return occurrences(service.process->err(), node + " does not answer") == 1;
  })) << service.process->err();
  ASSERT_TRUE(redis.restart()) << redis.log();
  EXPECT_TRUE(testing_support::waitUntil(kTimeout + 3s, [&] {
    return occurrences(service.process->err(), node + " answers again, after ") == 1;
  })) << service.process->err();
  EXPECT_TRUE(testing_support::waitUntil(2s, [&] { return service.createStatus() == 200; }));
  for (const std::string& token : tokens) EXPECT_EQ(service.join(token), 200) << token;

  // Paused, the server takes the TCP connection but never the handshake: a
  // request waits no longer than the timeout.
  redis.kill();
  ASSERT_TRUE(redis.restart()) << redis.log();
  redis.pause();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(service.createStatus(), 503);
  EXPECT_LT(Clock::now() - start, kTimeout + kSlack);
  redis.resume();
  EXPECT_TRUE(testing_support::waitUntil(3s, [&] { return service.createStatus() == 200; }));
  for (const std::string& token : tokens) EXPECT_EQ(service.join(token), 200) << token;
}

// Every node of the cluster over TLS, those the seed's slot map points to
// included: a Cluster with tls-cluster yes announces its TLS ports.
TEST(RedisTlsCluster, CreatesAndJoinsAcrossSlotsThroughRedissCluster) {
  const RedisTls& tls = certificates().tls;
  testing_support::RedisCluster cluster(3, 0, {}, tls);
  ASSERT_TRUE(cluster.ready());
  // One seed: the other primaries are known from its map alone.
  Service service("rediss-cluster://127.0.0.1:" + std::to_string(cluster.node(0).port()),
                  tlsOptions(tls));
  std::vector<std::string> tokens;
  for (int i = 0; i < 60; ++i) tokens.push_back(service.create("player " + std::to_string(i)));
  for (const std::string& token : tokens) {
    ASSERT_NE(token, "") << service.process->err();
    EXPECT_EQ(service.join(token), 200) << token;
  }
  std::size_t stored = 0;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const std::string keys = cluster.node(i).cli({"DBSIZE"});
    EXPECT_NE(keys, "0") << "node " << i << " serves a third of the slots";
    stored += std::stoul(keys);
  }
  EXPECT_EQ(stored, tokens.size());
  EXPECT_EQ(service.process->err().find("registry: "), std::string::npos) << service.process->err();
}

}  // namespace
