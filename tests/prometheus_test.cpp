// A real Prometheus scrapes a page of the service's metrics, served over HTTP,
// and reports through its HTTP API the values the test counted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "servicemetrics.h"
#include "metrics/text_format.h"
#include "support/external_process.h"
#include "support/prometheus.h"
#include "support/test_server.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Prometheus;

/// A server whose create and join routes only count, and whose /metrics
/// serves the page.
struct CountingService {
  std::atomic<int> stored{0};
  ServiceMetrics metrics{{[this] { return static_cast<double>(stored.load()); }, {}, {}, false}};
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

}  // namespace
