// The single-server Redis store: its connection on each loop, its probe and
// its health check.
#include "registry/redis_store.h"

#include <boost/asio/this_coro.hpp>
#include <string>

#include "registry/loop_state.h"
#include "registry/redis_tls.h"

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
  settings->tls = options.tls;
  return settings;
}

}  // namespace

RedisStore::RedisStore(const RedisUrl& url, RemoteStoreOptions options)
    : RedisStoreBase(url, std::move(options)), settings_(settingsFor(url, this->options())) {}

RedisConnection& RedisStore::connection(const asio::any_io_executor& executor) {
  return loopStateOf<ConnectionState>(executor, storeId(), settings_).connection;
}

asio::awaitable<CallResult> RedisStore::route(const asio::any_io_executor& executor,
                                              std::string_view, const Command& command,
                                              Clock::time_point deadline) {
  return connection(executor).call(command, deadline);
}

asio::awaitable<void> RedisStore::probeOn(asio::io_context&, Probe& probe) {
  RedisConnection& redis = connection(co_await asio::this_coro::executor);
  const Clock::time_point deadline = Clock::now() + options().timeout;
  static constexpr std::string_view kPing[] = {"PING"};
  const CallResult pong = co_await redis.call(kPing, deadline);
  if (!pong.answered) {
    probe.cause = redis.lastError().empty() ? "no answer" : redis.lastError();
    probe.misconfigured = pong.failure == CallError::kRefused || pong.failure == CallError::kTls;
    if (pong.failure == CallError::kRefused) {
      probe.cause +=
          "; the URL's password (or --registry-password-file) and database must "
          "be ones the server takes";
    } else if (pong.failure == CallError::kTls) {
      probe.cause = tlsMisconfiguration(redis.address(), redis.lastError());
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
}

asio::awaitable<std::vector<NodeCheck>> RedisStore::check() {
  RedisConnection& redis = connection(co_await asio::this_coro::executor);
  std::vector<NodeCheck> checks;
  checks.push_back(co_await ping(redis, Clock::now() + options().timeout));
  co_return checks;
}

}  // namespace registry
