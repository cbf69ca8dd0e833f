// The slot map's read from the nodes in turn, staggered: see
// cluster_map_read.h.
#include "registry/cluster_map_read.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "registry/cluster_shared.h"
#include "registry/redis_tls.h"
#include "registry/wakeup.h"

namespace registry {

namespace asio = boost::asio;

namespace {

/// One read's state, shared by the read and its askers, which may outlive it.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : wakeup(executor) {}
  Wakeup wakeup;  // the read's, woken by each answer
  bool over = false;
  std::size_t asking = 0;
  std::size_t failures = 0;
  MapRead found;
  MapAnswerNote note;
};

/// What to change when a node's answer shows the configuration wrong; "" when it does not.
std::string misconfiguration(const CallResult& result, const RedisConnection& node) {
  if (!result.answered) {
    if (result.failure == CallError::kTls)
      return tlsMisconfiguration(node.address(), node.lastError());
    if (result.failure != CallError::kRefused) return {};
    return nodeText(node.address()) + ": " + node.lastError() +
           "; the URL's password (or --registry-password-file) must be one the nodes take";
  }
  if (!result.reply.isError()) return {};
  const std::string_view error = result.reply.text();
  if (error.starts_with("NOAUTH")) {
    return nodeText(node.address()) + ": " + std::string(error) + "; give the password in the URL";
  }
  if (error.find("cluster support disabled") != std::string_view::npos) {
    return nodeText(node.address()) + " is no node of a Redis Cluster (" + std::string(error) +
           "); name a single server with redis:// instead of redis-cluster://";
  }
  return {};
}

std::string noMap(const CallResult& result, const RedisConnection& node,
                  std::chrono::milliseconds timeout) {
  if (!result.answered) {
    if (result.failure == CallError::kTimeout) {
      return "no reply within " + std::to_string(timeout.count()) + " ms";
    }
    return node.lastError().empty() ? std::string("no connection") : node.lastError();
  }
  if (result.reply.isError()) return std::string(result.reply.text());
  return {};
}

asio::awaitable<void> ask(std::shared_ptr<Race> race, std::shared_ptr<RedisConnection> node,
                          Clock::time_point deadline, std::chrono::milliseconds timeout) {
  static constexpr std::string_view kClusterSlots[] = {"CLUSTER", "SLOTS"};
  const CallResult result = co_await node->call(kClusterSlots, deadline);
  const NodeAddress& address = node->address();
  std::string why = noMap(result, *node, timeout);
  std::optional<std::vector<SlotRange>> ranges;
  if (why.empty() && !race->over) {
    ranges = parseClusterSlots(result.reply, address.host);
    if (!ranges || ranges->empty()) why = "no slot map in the reply to CLUSTER SLOTS";
  } else if (why.empty() && result.reply.type != Reply::Type::kArray) {
    why = "no slot map in the reply to CLUSTER SLOTS";
  }
  std::erase(race->found.unanswered, address);
  if (!race->over && race->found.misconfigured.empty()) {
    race->found.misconfigured = misconfiguration(result, *node);
  }
  if (race->note) race->note(address, why);
  if (race->over) co_return;
  --race->asking;
  if (!why.empty()) {
    ++race->failures;
    race->found.lastError = nodeText(address) + ": " + why;
  } else if (!race->found.ranges) {
    race->found.ranges = std::move(ranges);
    race->found.from = address;
  }
  race->wakeup.wake();
}

}  // namespace

std::chrono::milliseconds mapAskStagger(std::chrono::milliseconds timeout) {
  return std::clamp(timeout / 16, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
}

asio::awaitable<MapRead> readSlotMap(const asio::any_io_executor& executor,
                                     std::vector<std::shared_ptr<RedisConnection>> sources,
                                     Clock::time_point deadline, std::chrono::milliseconds stagger,
                                     MapAnswerNote note) {
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto race = std::make_shared<Race>(executor);
  race->note = std::move(note);
  std::size_t next = 0;
  std::size_t seenFailures = 0;
  std::size_t toAsk = 1;
  Clock::time_point lastAsked{};
  for (;;) {
    for (; toAsk > 0 && next < sources.size(); --toAsk) {
      ++race->asking;
      race->found.unanswered.push_back(sources[next]->address());
      asio::co_spawn(executor, ask(race, sources[next++], deadline, timeout), asio::detached);
      lastAsked = Clock::now();
    }
    toAsk = 0;
    if (race->found.ranges || (race->asking == 0 && next >= sources.size())) break;
    if (Clock::now() >= deadline) break;
    race->wakeup.reset();
    co_await race->wakeup.wait(next < sources.size() ? std::min(lastAsked + stagger, deadline)
                                                     : deadline);
    if (race->found.ranges) break;
    // One more for each that gave no map, and one when the last waited long enough.
    toAsk = race->failures - seenFailures;
    seenFailures = race->failures;
    if (toAsk == 0 && Clock::now() >= lastAsked + stagger) toAsk = 1;
  }
  race->over = true;
  co_return std::move(race->found);
}

}  // namespace registry
