// A real Prometheus scrapes a page of the service's metrics, served over HTTP
// by a test server and by the service binary, and reports through its HTTP
// API the values the test counted.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "metrics/text_format.h"
#include "servicemetrics.h"
#include "support/external_process.h"
#include "support/lobby_requests.h"
#include "support/prometheus.h"
#include "support/service_process.h"
#include "support/test_server.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Prometheus;

/// A server whose create and join routes only count, and whose /metrics
/// serves the page.
struct CountingService {
  std::atomic<int> stored{0};
  ServiceMetrics metrics{
      {[this] { return static_cast<double>(stored.load()); }, {}, {}, false, {}, {}, {}, {}}};
  http::Router router;
  std::unique_ptr<testing_support::TestServer> server;

  CountingService() {
    router.handle("/tavlora/creategame",
                  [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                    const auto start = std::chrono::steady_clock::now();
                    ++stored;
                    metrics.created();
                    w.write("{}");
                    metrics.requestDuration(ServiceMetrics::Route::creategame,
                                            std::chrono::steady_clock::now() - start);
                    co_return;
                  });
    router.handle("/tavlora/joingame",
                  [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                    metrics.gameNotFound();
                    w.write("{}");
                    co_return;
                  });
    router.handle("/metrics",
                  [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                    w.setHeader("Content-Type", metrics::kContentType);
                    w.write(metrics.render());
                    co_return;
                  });
    server = std::make_unique<testing_support::TestServer>(router.handler());
  }

  /// Sends `count` requests to `path`, from a few connections at once.
  void send(const char* path, int count) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&, c] {
        testing_support::WireClient client(server->port());
        for (int i = c; i < count; i += 3) {
          client.send(std::string("POST ") + path +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
          EXPECT_NE(client.readReply().find("200 OK"), std::string::npos);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
};

/// Waits until `promql` has the value `expected` in Prometheus.
::testing::AssertionResult reaches(Prometheus& p, const std::string& promql, double expected) {
  std::optional<double> last;
  std::string error;
  const bool ok = testing_support::waitUntil(30s, [&] {
    try {
      last = p.query(promql);
    } catch (const std::exception& e) {
      error = e.what();
    }
    return last && *last == expected;
  });
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << promql << " is " << (last ? std::to_string(*last) : "absent") << ", not " << expected
         << (error.empty() ? "" : "; last error: " + error) << "\nPrometheus log:\n"
         << p.log();
}

TEST(PrometheusScrape, ReportsTheTargetUpAndTheCountsTheTestMade) {
  if (!Prometheus::available())
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  CountingService service;
  service.send("/tavlora/creategame", 7);
  service.send("/tavlora/joingame", 3);

  Prometheus prometheus({{"tavlora", service.server->port()}});
  std::vector<Prometheus::TargetHealth> targets;
  const bool up = testing_support::waitUntil(30s, [&] {
    targets = prometheus.targets();
    return targets.size() == 1 && targets[0].health == "up";
  });
  ASSERT_TRUE(up) << (targets.empty() ? "no target"
                                      : targets[0].health + ": " + targets[0].lastError)
                  << "\n"
                  << prometheus.log();
  EXPECT_EQ(targets[0].job, "tavlora");
  EXPECT_EQ(targets[0].scrapeUrl,
            "http://127.0.0.1:" + std::to_string(service.server->port()) + "/metrics");
  EXPECT_EQ(targets[0].lastError, "");

  EXPECT_TRUE(reaches(prometheus, "up{job=\"tavlora\"}", 1));
  const std::string created =
      "tavlora_http_requests_total{route=\"creategame\",outcome=\"created\"}";
  EXPECT_TRUE(reaches(prometheus, created, 7));
  EXPECT_TRUE(reaches(
      prometheus, "tavlora_http_requests_total{route=\"joingame\",outcome=\"game_not_found\"}", 3));
  EXPECT_TRUE(reaches(prometheus, "sum(tavlora_http_requests_total)", 10));
  EXPECT_TRUE(reaches(prometheus, "tavlora_games_stored", 7));

  // Later scrapes follow the counts.
  service.send("/tavlora/creategame", 5);
  EXPECT_TRUE(reaches(prometheus, created, 12));
  EXPECT_TRUE(
      reaches(prometheus, "tavlora_http_request_duration_seconds_count{route=\"creategame\"}", 12));
  EXPECT_TRUE(reaches(
      prometheus, "tavlora_http_request_duration_seconds_bucket{route=\"creategame\",le=\"+Inf\"}",
      12));
  EXPECT_TRUE(reaches(prometheus, "tavlora_games_stored", 12));
}

/// The requests the test sends to the binary, each on a new connection, and
/// the series of the requests counter each one adds to.
struct Sent {
  const char* what;
  std::string request;
  int times;
  int status;
  const char* route;
  const char* outcome;
};

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: lobby\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(PrometheusScrape, TheServiceBinarysCountsMatchTheRequestsItWasSent) {
  if (!Prometheus::available())
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  const unsigned short port = testing_support::freePort();
  const unsigned short metricsPort = testing_support::freePort();
  testing_support::ServiceProcess service(
      TAVLORA_SERVER_BINARY, {"--listen", "127.0.0.1:" + std::to_string(port), "--threads", "2",
                              "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(service.waitUntilListening(port)) << service.err();
  ASSERT_TRUE(service.waitUntilListening(metricsPort)) << service.err();

  std::vector<std::string> tokens;
  for (int i = 0; i < 7; ++i) {
    const std::string reply = testing_support::exchange(
        port, testing_support::createRequest("ann", "g" + std::to_string(i)));
    tokens.push_back(testing_support::tokenOf(testing_support::replyBody(reply)));
    ASSERT_EQ(tokens.back().size(), 32u) << reply;
  }
  const Sent sent[] = {
      {"joins of stored games", testing_support::joinRequest(tokens[2]), 3, 200, "joingame",
       "joined"},
      {"joins of no game", testing_support::joinRequest(std::string(32, 'q')), 2, 200, "joingame",
       "game_not_found"},
      {"a create that is no JSON", post("/tavlora/creategame", "{"), 1, 200, "creategame",
       "json_error"},
      {"a preflight",
       "OPTIONS /tavlora/creategame HTTP/1.1\r\nHost: lobby\r\nOrigin: http://a.example\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       1, 200, "creategame", "preflight"},
      {"an unknown path", testing_support::getRequest("/nowhere"), 2, 404, "other",
       "route_not_found"},
      {"the metrics path on the service's own port", testing_support::getRequest("/metrics"), 1,
       404, "other", "route_not_found"},
      {"a path to clean", post("/tavlora//joingame", "{}"), 1, 301, "other", "redirect"},
      {"a body over the limit",
       "POST /tavlora/creategame HTTP/1.1\r\nHost: lobby\r\nContent-Length: 2000000\r\n\r\n", 1,
       413, "creategame", "refused_4xx"},
  };
  const auto series = [](const char* route, const char* outcome) {
    return std::string("tavlora_http_requests_total{route=\"") + route + "\",outcome=\"" + outcome +
           "\"}";
  };
  std::map<std::string, int> expected = {{series("creategame", "created"), 7}};
  int requests = 7;
  for (const Sent& s : sent) {
    for (int i = 0; i < s.times; ++i) {
      EXPECT_EQ(testing_support::statusOf(testing_support::exchange(port, s.request)), s.status)
          << s.what;
    }
    expected[series(s.route, s.outcome)] += s.times;
    requests += s.times;
  }

  Prometheus prometheus({{"tavlora", metricsPort}});
  EXPECT_TRUE(reaches(prometheus, "up{job=\"tavlora\"}", 1));
  for (const auto& [name, count] : expected) {
    EXPECT_TRUE(reaches(prometheus, name, count));
  }
  EXPECT_TRUE(reaches(prometheus, "sum(tavlora_http_requests_total)", requests));
  EXPECT_TRUE(reaches(prometheus, "sum(tavlora_http_request_duration_seconds_count)", requests));
  EXPECT_TRUE(reaches(prometheus, "tavlora_games_stored", 7));
  EXPECT_TRUE(reaches(prometheus, "tavlora_http_open_connections", 0));
  EXPECT_TRUE(reaches(prometheus, "tavlora_http_requests_in_progress", 0));

  // The process's own metrics, as the binary reads them from /proc, and its build.
  EXPECT_TRUE(reaches(prometheus, "tavlora_build_info{version=\"" TAVLORA_VERSION "\"}", 1));
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY) {
    // The service raises its soft limit to the hard one it inherited.
    EXPECT_TRUE(reaches(prometheus, "process_max_fds", static_cast<double>(files.rlim_max)));
  }
  // Two event loops hold three descriptors each, beside the listening sockets.
  EXPECT_TRUE(reaches(prometheus, "process_open_fds >= bool 8", 1));
  EXPECT_TRUE(reaches(prometheus, "process_resident_memory_bytes > bool 1e6", 1));
  EXPECT_TRUE(reaches(prometheus, "process_start_time_seconds > bool (time() - 600)", 1));
  EXPECT_TRUE(reaches(prometheus, "process_start_time_seconds <= bool time()", 1));
  EXPECT_TRUE(reaches(prometheus, "process_cpu_seconds_total >= bool 0", 1));

  // The page as the binary serves it passes promtool.
  const auto verdict = testing_support::promtoolCheck(testing_support::replyBody(
      testing_support::exchange(metricsPort, testing_support::getRequest("/metrics"))));
  EXPECT_EQ(verdict.status, 0) << verdict.said;
  EXPECT_EQ(verdict.said, "");
}

}  // namespace
