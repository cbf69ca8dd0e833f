#include "registry/redis_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <string>

#include "registry/game_key.h"
#include "registry/loop_state.h"
#include "registry/store_replies.h"

namespace registry {

namespace asio = boost::asio;

namespace {

/// A store's connection on one loop.
struct ConnectionState final : LoopState {
  ConnectionState(const asio::any_io_executor& executor,
                  const std::shared_ptr<const NodeSettings>& settings)
      : connection(executor, settings) {}
  void shutdown() noexcept override { connection.close(); }
  RedisConnection connection;
};

std::shared_ptr<const NodeSettings> settingsFor(const RedisUrl& url,
                                                const RemoteStoreOptions& options) {
  auto settings = std::make_shared<NodeSettings>();
  settings->address = url.nodes.front();
  settings->user = url.user;
  settings->password = url.password;
  settings->db = url.db;
  settings->timeout = options.timeout;
  settings->log = options.log;
  return settings;
}

}  // namespace

RedisStore::RedisStore(const RedisUrl& url, RemoteStoreOptions options)
    : settings_(settingsFor(url, options)),
      options_(std::move(options)),
      name_(displayUrl(url)),
      owner_(newLoopStateOwner()),
      expiry_(options_.ttl.count() > 0 ? std::to_string(options_.ttl.count()) : std::string()) {}

RedisConnection& RedisStore::connection(const asio::any_io_executor& executor) {
  return loopStateOf<ConnectionState>(executor, owner_, settings_).connection;
}

asio::awaitable<Status> RedisStore::add(std::string_view token, std::string_view, std::string_view,
                                        std::string_view json) {
  const Clock::time_point start = Clock::now();
  RedisConnection& redis = connection(co_await asio::this_coro::executor);
  const GameKey key(token);
  const std::string_view set[] = {"SET", key.view(), json, "NX", "PX", expiry_};
  const Command command{
      std::span(set, expiry_.empty() ? 4 : 6), kSetAnswers, nullptr, {}, kAnyReply};
  const CallResult result = co_await redis.call(command, start + options_.timeout);
  const Status status = addStatus(result);
  tellObserver(options_, Operation::kAdd, status, result, start);
  co_return status;
}

asio::awaitable<Lookup> RedisStore::find(std::string_view token) {
  const Clock::time_point start = Clock::now();
  RedisConnection& redis = connection(co_await asio::this_coro::executor);
  const GameKey key(token);
  const std::string_view get[] = {"GET", key.view()};
  const Command command{get, kGetAnswers, checkRecord, token, replyType(Reply::Type::kNil)};
  CallResult result = co_await redis.call(command, start + options_.timeout);
  Lookup lookup = findLookup(std::move(result));
  tellObserver(options_, Operation::kFind, lookup.status, result, start);
  co_return lookup;
}

Probe RedisStore::probe() {
  asio::io_context context(1);
  Probe probe{"no answer", false};
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        RedisConnection& redis = connection(co_await asio::this_coro::executor);
        const Clock::time_point deadline = Clock::now() + options_.timeout;
        static constexpr std::string_view kPing[] = {"PING"};
        const CallResult pong = co_await redis.call(kPing, deadline);
        if (!pong.answered) {
          probe.cause = redis.lastError().empty() ? "no answer" : redis.lastError();
          probe.misconfigured = pong.failure == Failure::kRefused;
          if (probe.misconfigured) {
            probe.cause +=
                "; the URL's password (or --registry-password-file) and database must "
                "be ones the server takes";
          }
        } else if (pong.reply.isError()) {
          probe.cause = std::string(pong.reply.text());
          // NOAUTH: the server wants a password that the URL does not give.
          probe.misconfigured = probe.cause.starts_with("NOAUTH");
          if (probe.misconfigured) probe.cause += "; give the password in the URL";
        } else if (pong.reply.type != Reply::Type::kStatus || pong.reply.text() != "PONG") {
          probe.cause = "no Redis server: it does not answer PING with PONG";
        } else {
          probe.cause.clear();
          // A node of a Cluster serves only its own slots: a store on it alone
          // would be answered MOVED for most games.
          static constexpr std::string_view kClusterInfo[] = {"CLUSTER", "INFO"};
          const CallResult info = co_await redis.call(kClusterInfo, deadline);
          if (info.answered && info.reply.type == Reply::Type::kString) {
            probe.cause =
                "the server is a node of a Redis Cluster; name the Cluster's nodes with "
                "redis-cluster:// instead of redis://";
            probe.misconfigured = true;
          }
        }
        redis.close();  // lets the loop finish
      },
      asio::detached);
  context.run();
  return probe;
}

asio::awaitable<std::vector<NodeCheck>> RedisStore::check() {
  RedisConnection& redis = connection(co_await asio::this_coro::executor);
  static constexpr std::string_view kPing[] = {"PING"};
  const Command ping{kPing, replyType(Reply::Type::kStatus)};
  const CallResult result = co_await redis.call(ping, Clock::now() + options_.timeout);
  std::vector<NodeCheck> checks(1);
  checks[0].node = nodeText(settings_->address);
  if (!result.answered) {
    checks[0].cause = redis.lastError().empty() ? "no answer" : redis.lastError();
  } else if (result.reply.isError()) {
    checks[0].cause = std::string(result.reply.text());
  }
  co_return checks;
}

}  // namespace registry
