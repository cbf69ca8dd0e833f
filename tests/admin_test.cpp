// The admin listener in this process: the probes' answers for each state of
// the service, and the metrics page beside them.
#include "adminendpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/lobby_requests.h"
#include "support/wire.h"

namespace {

using testing_support::exchange;
using testing_support::getRequest;
using testing_support::headerOf;
using testing_support::replyBody;
using testing_support::statusOf;

/// A state of the service as the probes see it.
struct State {
  bool serving;
  bool draining;
  bool storeReady;
};

Readiness readinessOf(const State& state) {
  return {[state] { return state.serving; }, [state] { return state.draining; },
          [state] { return state.storeReady; }};
}

TEST(Readiness, WhyTheServiceShouldGetNoTraffic) {
  struct Case {
    State state;
    std::string why;
  };
  const Case cases[] = {
      {{true, false, true}, ""},
      {{false, false, true}, "starting"},
      {{true, true, true}, "draining"},
      {{true, false, false}, "store unavailable"},
      // A drain outranks everything: the process is on its way out.
      {{false, true, false}, "draining"},
      {{true, true, false}, "draining"},
      {{false, false, false}, "starting"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notReadyBecause(readinessOf(c.state)), c.why)
        << c.state.serving << c.state.draining << c.state.storeReady;
  }
  // Checks not given let traffic in.
  EXPECT_EQ(notReadyBecause(Readiness{}), "");
}

class Admin : public ::testing::Test {
 protected:
  void start(Readiness readiness) {
    admin_ = std::make_unique<AdminEndpoint>(
        "127.0.0.1", 0, [] { return std::string("page\n"); }, std::move(readiness));
    std::string error;
    ASSERT_TRUE(admin_->listen(error)) << error;
  }
  std::string get(std::string_view path) { return exchange(admin_->port(), getRequest(path)); }

  std::unique_ptr<AdminEndpoint> admin_;
};

TEST_F(Admin, ProbesAnswerForEachStateOfTheService) {
  struct Case {
    State state;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{true, false, true}, 200, "ok\n"},
      {{false, false, true}, 503, "not ready: starting\n"},
      {{true, true, true}, 503, "not ready: draining\n"},
      {{true, false, false}, 503, "not ready: store unavailable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    start(readinessOf(c.state));
    const std::string ready = get("/readyz");
    EXPECT_EQ(statusOf(ready), c.status) << ready;
    EXPECT_EQ(replyBody(ready), c.body);
    EXPECT_EQ(headerOf(ready, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(headerOf(ready, "Cache-Control"), "no-store");
    // Alive whatever the readiness: a restart would not help a drain or a store.
    const std::string live = get("/livez");
    EXPECT_EQ(statusOf(live), 200) << live;
    EXPECT_EQ(replyBody(live), "ok\n");
    EXPECT_EQ(headerOf(live, "Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Admin, ReadinessIsAskedAtEachRequest) {
  std::atomic<bool> draining{false};
  start({{}, [&draining] { return draining.load(); }, {}});
  EXPECT_EQ(statusOf(get("/readyz")), 200);
  draining = true;
  EXPECT_EQ(replyBody(get("/readyz")), "not ready: draining\n");
}

TEST_F(Admin, TheMetricsPageAndNothingElse) {
  start({});
  const std::string page = get("/metrics");
  EXPECT_EQ(statusOf(page), 200);
  EXPECT_EQ(replyBody(page), "page\n");
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* path : {"/", "/healthz", "/tavlora/creategame", "/readyz/x"}) {
    EXPECT_EQ(statusOf(get(path)), 404) << path;
  }
}

}  // namespace
