// The health checks' loop and their log lines: see store_health.h.
#include "registry/store_health.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "registry/loop_state.h"

namespace registry {

namespace asio = boost::asio;

namespace {

/// A duration for a log line: "0.4 s", "12 s", "3 min 5 s".
std::string spoken(StoreHealth::Clock::duration duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char text[48];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 120) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else {
    const long whole = static_cast<long>(seconds);
    std::snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string StoreHealth::observe(Node& node, const std::string& name, const std::string& cause,
                                 Clock::time_point now, Clock::time_point started) {
  std::erase_if(node.wentDown, [&](Clock::time_point t) { return now - t >= kFlapWindow; });
  const bool answered = cause.empty();
  std::string line;
  if (!answered) node.cause = cause;
  if (answered == node.down) {
    // A change: said at once, unless the node has gone down more than twice
    // in the window, when the summary below tells of it.
    const Clock::time_point since = node.downSince;
    node.down = !answered;
    if (node.down) {
      node.downSince = now;
      node.wentDown.push_back(now);
    }
    if (node.wentDown.size() > 2) {
      ++node.unsaid;
      if (node.down) ++node.unsaidDowns;
    } else if (node.down) {
      line = "node " + name + " does not answer (" + cause +
             "); requests that need it are answered 503 until it does";
    } else if (!node.answeredEver && since == started) {
      line = "node " + name + " answers now, " + spoken(now - started) + " after start-up";
    } else {
      line = "node " + name + " answers again, after " + spoken(now - since) + " out";
    }
    if (!line.empty() && node.unsaidDowns != 0) {
      line += " (it went down " + std::to_string(node.unsaidDowns) + " more times before)";
    }
    if (!line.empty()) node.unsaid = node.unsaidDowns = 0;
  }
  if (answered) node.answeredEver = true;
  // A flapping node: one line at most every window for what it did.
  if (line.empty() && node.unsaid != 0 &&
      (!node.lastSummary || now - *node.lastSummary >= kFlapWindow)) {
    line = "node " + name + " went down " + std::to_string(node.wentDown.size()) +
           " times in the last " + std::to_string(kFlapWindow.count()) +
           " s (last cause: " + node.cause + "); it " +
           (node.down ? "does not answer" : "answers") + " now";
    node.unsaid = node.unsaidDowns = 0;
    node.lastSummary = now;
  }
  return line;
}

StoreHealth::StoreHealth(RemoteStore& store, StoreLog log, bool reachedAtStart)
    : store_(store),
      log_(std::move(log)),
      started_(Clock::now()),
      reachedAtStart_(reachedAtStart),
      ready_(reachedAtStart) {
  asio::co_spawn(context_, run(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

StoreHealth::~StoreHealth() {
  context_.stop();
  thread_.join();
}

asio::awaitable<void> StoreHealth::run() {
  asio::steady_timer timer(context_);
  for (;;) {
    const Clock::time_point began = Clock::now();
    const std::vector<NodeCheck> checks = co_await store_.check();
    const Clock::time_point now = Clock::now();
    bool all = !checks.empty();
    for (const NodeCheck& check : checks) {
      auto [at, made] = nodes_.try_emplace(check.node);
      Node& node = at->second;
      if (made && !reachedAtStart_) {
        // Start-up said it could not reach the store: down since then.
        node.down = true;
        node.downSince = started_;
        node.cause = "not reached at start-up";
      }
      const std::string line = observe(node, check.node, check.cause, now, started_);
      if (!line.empty() && log_) log_(line);
      all = all && check.cause.empty();
    }
    ready_.store(all, std::memory_order_release);
    timer.expires_at(began + kInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace registry
