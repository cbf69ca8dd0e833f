// What a store's health checks write to the log, driven with a clock of the
// test's own: one line each way, a flapping node summarised.
#include "registry/store_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using registry::StoreHealth;

struct Step {
  std::chrono::milliseconds at;  // since start-up
  std::string cause;             // "" answered
  std::string line;              // the start of the line it gives, "" for none
};

/// Feeds one node's checks to observe(); the lines that came out wrong.
std::vector<std::string> run(StoreHealth::Node node, const std::vector<Step>& steps) {
  const StoreHealth::Clock::time_point started{};
  std::vector<std::string> wrong;
  for (const Step& step : steps) {
    const std::string line =
        StoreHealth::observe(node, "127.0.0.1:6379", step.cause, started + step.at, started);
    if (step.line.empty() ? !line.empty() : !line.starts_with(step.line)) {
      wrong.push_back(std::to_string(step.at.count()) + " ms: \"" + line + "\"");
    }
  }
  return wrong;
}

TEST(StoreHealth, SaysOnceEachWayWhenANodeGoesAndComesBack) {
  const std::string down = "node 127.0.0.1:6379 does not answer (no reply within 1000 ms)";
  const std::string back = "node 127.0.0.1:6379 answers again, after ";
  EXPECT_EQ(run({}, {{0ms, "", ""},
                     {1000ms, "", ""},
                     {2000ms, "no reply within 1000 ms", down},
                     {3000ms, "no reply within 1000 ms", ""},
                     {4000ms, "connect: Connection refused", ""},
                     {5500ms, "", back + "3.5 s out"},
                     {6500ms, "", ""}}),
            std::vector<std::string>{});
}

TEST(StoreHealth, SummarisesANodeThatKeepsGoingDownAndComingBack) {
  const std::string down = "node 127.0.0.1:6379 does not answer";
  const std::string back = "node 127.0.0.1:6379 answers again";
  const std::string summary = "node 127.0.0.1:6379 went down ";
  std::vector<Step> steps = {
      {0ms, "", ""},
      {1000ms, "x", down},
      {2000ms, "", back},
      {3000ms, "x", down},
      {4000ms, "", back},
      // The third time in ten seconds: a summary, then nothing for ten seconds.
      {5000ms, "x", summary + "3 times in the last 10 s (last cause: x); it does not answer now"},
      {6000ms, "", ""},
      {7000ms, "y", ""},
      {8000ms, "", ""},
      {14000ms, "z", ""},
      // Down only twice in the window again: said at once, with what went unsaid.
      {15000ms, "", back + ", after 1.0 s out (it went down 2 more times before)"},
      {16000ms, "", ""},
  };
  EXPECT_EQ(run({}, steps), std::vector<std::string>{});
}

TEST(StoreHealth, TellsTheFirstAnswerOfAStoreNotReachedAtStartUp) {
  StoreHealth::Node unreached;
  unreached.down = true;
  unreached.downSince = StoreHealth::Clock::time_point{};
  unreached.cause = "not reached at start-up";
  EXPECT_EQ(run(unreached, {{1000ms, "connect: Connection refused", ""},
                            {2500ms, "", "node 127.0.0.1:6379 answers now, 2.5 s after start-up"},
                            {3500ms, "x", "node 127.0.0.1:6379 does not answer (x)"}}),
            std::vector<std::string>{});
}

}  // namespace
