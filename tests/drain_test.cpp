// The service binary ending on SIGTERM or SIGINT: the listener closes at
// once, requests in progress are answered with "Connection: close", idle
// connections are closed, and the process exits with status 0.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "support/wire.h"
#include "support/wire_over_tls.h"

namespace {

using namespace std::chrono_literals;
using testing_support::acceptsConnections;
using testing_support::freePort;
using testing_support::replyBody;
using testing_support::ServiceProcess;
using testing_support::waitUntil;
using testing_support::WireClient;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
constexpr std::string_view kCreateBody = R"({"username":"ann","gamename":"g"})";

std::string createHead(std::size_t bodySize, std::string_view extra = "") {
  return "POST /tavlora/creategame HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

struct Drained {
  unsigned short port;
  std::unique_ptr<ServiceProcess> service;
};

Drained start(std::vector<std::string> extra = {}) {
  Drained d{freePort(), nullptr};
  std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(d.port), "--threads",
                                   "2"};
  if (const testing_support::CertificateFiles* leaf = testing_support::WireOverTls::leaf()) {
    args.insert(args.end(), {"--tls-cert", leaf->chain, "--tls-key", leaf->key});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  d.service = std::make_unique<ServiceProcess>(kBinary, args);
  EXPECT_TRUE(d.service->waitUntilListening(d.port)) << d.service->err();
  return d;
}

TEST(Drain, RequestsInProgressAreAnsweredAndIdleConnectionsClosed) {
  for (int sig : {SIGTERM, SIGINT}) {
    Drained d = start();
    WireClient idle(d.port);
    idle.send(createHead(kCreateBody.size()) + std::string(kCreateBody));
    ASSERT_NE(idle.readReply().find("HTTP/1.1 200 OK"), std::string::npos);
    WireClient busy(d.port);
    // Half a body: the request is in progress when the signal comes.
    busy.send(createHead(kCreateBody.size()) + std::string(kCreateBody.substr(0, 10)));
    std::this_thread::sleep_for(100ms);

    d.service->signal(sig);
    EXPECT_TRUE(waitUntil(5s, [&] { return !acceptsConnections(d.port); }))
        << "the listener closes at once";
    EXPECT_TRUE(idle.closedByPeer(5s)) << "an idle connection is closed";
    EXPECT_TRUE(d.service->running()) << "a request is still in progress";

    busy.send(kCreateBody.substr(10));
    const std::string reply = busy.readReply();
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("username":"ann")"), std::string::npos) << reply;
    EXPECT_TRUE(busy.closedByPeer(5s));

    const int status = d.service->wait(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = d.service->err();
    // The two clients, and maybe the start-up probe's connection still closing.
    EXPECT_NE(err.find("draining "), std::string::npos) << err;
    EXPECT_NE(err.find(" open connections"), std::string::npos) << err;
    EXPECT_NE(err.find("drained"), std::string::npos) << err;
  }
}

TEST(Drain, TheShutdownTimeoutClosesWhatIsLeft) {
  for (const auto& [timeout, least] : {std::pair{"1", 900ms}, std::pair{"0", 0ms}}) {
    SCOPED_TRACE(std::string("--shutdown-timeout ") + timeout);
    Drained d = start({"--shutdown-timeout", timeout});
    WireClient stuck(d.port);
    stuck.send(createHead(100));  // a body that never comes
    std::this_thread::sleep_for(100ms);
    const auto signalled = std::chrono::steady_clock::now();
    d.service->signal(SIGTERM);
    const int status = d.service->wait(10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(took, least);
    EXPECT_TRUE(stuck.closedByPeer(2s));
    // The lines in the order things happen.
    const std::string err = d.service->err();
    const std::size_t draining = err.find("draining ");
    const std::size_t timedOut = err.find("drain timed out");
    ASSERT_NE(draining, std::string::npos) << err;
    ASSERT_NE(timedOut, std::string::npos) << err;
    EXPECT_LT(draining, timedOut) << err;
  }
}

// A load balancer or Kubernetes asks the admin listener: ready until the drain
// begins, then not ready while the drain lasts, and alive all along.
TEST(Drain, TheReadinessProbeFailsOnceTheDrainBegins) {
  const unsigned short admin = freePort();
  Drained d =
      start({"--shutdown-timeout", "60", "--admin-listen", "127.0.0.1:" + std::to_string(admin)});
  ASSERT_TRUE(d.service->waitUntilListening(admin)) << d.service->err();
  // The admin listener speaks plain http whatever the service's port does.
  const auto get = [admin](std::string_view path) {
    WireClient client(admin, std::nullopt);
    client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client.readReply();
  };
  EXPECT_TRUE(waitUntil(5s, [&] { return replyBody(get("/readyz")) == "ok\n"; })) << get("/readyz");
  EXPECT_NE(get("/readyz").find("HTTP/1.1 200 OK\r\n"), std::string::npos);

  WireClient stuck(d.port);
  stuck.send(createHead(100));  // keeps the drain going
  std::this_thread::sleep_for(100ms);
  d.service->signal(SIGTERM);
  EXPECT_TRUE(waitUntil(5s, [&] { return !acceptsConnections(d.port); }));
  const std::string ready = get("/readyz");
  EXPECT_NE(ready.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << ready;
  EXPECT_EQ(replyBody(ready), "not ready: draining\n");
  const std::string live = get("/livez");
  EXPECT_NE(live.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << live;
  EXPECT_EQ(replyBody(live), "ok\n");
  EXPECT_TRUE(d.service->running());
}

TEST(Drain, ASecondSignalEndsTheProcessAtOnce) {
  Drained d = start({"--shutdown-timeout", "60"});
  WireClient stuck(d.port);
  stuck.send(createHead(100));
  std::this_thread::sleep_for(100ms);
  d.service->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(d.service->running());
  d.service->signal(SIGTERM);
  const int status = d.service->wait(5s);
  ASSERT_NE(status, -1) << "the second signal ended it";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Keep-alive clients sending creates while the service drains: every request
// that the service read is answered in full, and none is cut.
TEST(Drain, UnderLoadNoRequestIsCut) {
  Drained d = start();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, cut{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        std::unique_ptr<WireClient> client;
        try {
          client = std::make_unique<WireClient>(d.port);
        } catch (const std::exception&) {
          return;  // the listener is closed: the drain has begun
        }
        for (;;) {
          client->send(createHead(kCreateBody.size()) + std::string(kCreateBody));
          const std::string reply = client->readReply(5s);
          if (reply.empty()) break;  // closed while idle, before the request was read
          if (reply.find("HTTP/1.1 200 OK") != 0 ||
              reply.find(R"("username":"ann")") == std::string::npos) {
            ++cut;
            break;
          }
          ++answered;
          if (reply.find("Connection: close") != std::string::npos) break;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  d.service->signal(SIGTERM);
  const int status = d.service->wait(15s);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(answered.load(), 100);
  EXPECT_EQ(cut.load(), 0);
}

}  // namespace
