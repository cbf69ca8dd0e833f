// The store of games on one Redis server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string_view>

#include "registry/redis_connection.h"
#include "registry/redis_store_base.h"

namespace registry {

/// Games on one Redis server: each event loop keeps one pipelined connection
/// to it, and every command goes there. The commands are RedisStoreBase's.
class RedisStore final : public RedisStoreBase {
 public:
  RedisStore(const RedisUrl& url, RemoteStoreOptions options);

  boost::asio::awaitable<std::vector<NodeCheck>> check() override;

 private:
  boost::asio::awaitable<CallResult> route(const boost::asio::any_io_executor& executor,
                                           std::string_view key, const Command& command,
                                           Clock::time_point deadline) override;
  boost::asio::awaitable<void> probeOn(boost::asio::io_context& context, Probe& probe) override;

  RedisConnection& connection(const boost::asio::any_io_executor& executor);

  std::shared_ptr<const NodeSettings> settings_;
};

}  // namespace registry
