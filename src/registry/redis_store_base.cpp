// The calls the two Redis stores share: see redis_store_base.h.
#include "registry/redis_store_base.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <utility>

#include "registry/game_key.h"
#include "registry/loop_state.h"
#include "registry/store_replies.h"

namespace registry {

namespace asio = boost::asio;

RedisStoreBase::RedisStoreBase(const RedisUrl& url, RemoteStoreOptions options)
    : options_(std::move(options)),
      name_(displayUrl(url)),
      storeId_(newStoreId()),
      expiry_(options_.ttl.count() > 0 ? std::to_string(options_.ttl.count()) : std::string()) {}

asio::awaitable<Status> RedisStoreBase::add(std::string_view token, std::string_view,
                                            std::string_view, std::string_view json) {
  const Clock::time_point start = Clock::now();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const GameKey key(token);
  const std::string_view set[] = {"SET", key.view(), json, "NX", "PX", expiry_};
  const Command command{
      std::span(set, expiry_.empty() ? 4 : 6), kSetAnswers, nullptr, {}, kAnyReply};
  const CallResult result = co_await route(executor, key.view(), command, start + options_.timeout);
  const Status status = addStatus(result);
  tellObserver(options_, Operation::kAdd, status, result, start);
  co_return status;
}

asio::awaitable<Lookup> RedisStoreBase::find(std::string_view token) {
  const Clock::time_point start = Clock::now();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const GameKey key(token);
  const std::string_view get[] = {"GET", key.view()};
  const Command command{get, kGetAnswers, checkRecord, token, replyType(Reply::Type::kNil)};
  CallResult result = co_await route(executor, key.view(), command, start + options_.timeout);
  Lookup lookup = findLookup(std::move(result));
  tellObserver(options_, Operation::kFind, lookup.status, result, start);
  co_return lookup;
}

Probe RedisStoreBase::probe() {
  asio::io_context context(1);
  Probe probe;
  asio::co_spawn(
      context, [&] { return probeOn(context, probe); }, asio::detached);
  context.run();
  return probe;
}

asio::awaitable<NodeCheck> RedisStoreBase::ping(RedisConnection& node, Clock::time_point deadline) {
  static constexpr std::string_view kPing[] = {"PING"};
  const CallResult result =
      co_await node.call(Command{kPing, replyType(Reply::Type::kStatus)}, deadline);
  NodeCheck check;
  check.node = nodeText(node.address());
  if (!result.answered) {
    check.cause = node.lastError().empty() ? "no answer" : node.lastError();
  } else if (result.reply.isError()) {
    check.cause = std::string(result.reply.text());
  }
  co_return check;
}

}  // namespace registry
