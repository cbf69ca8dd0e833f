#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "registry/redis_connection.h"
#include "registry/remote_store.h"

namespace registry {

/// Games on one Redis server: each event loop keeps one pipelined connection
/// to it. add is SET key value NX, with PX and the ttl when the options give
/// one; find is GET key.
class RedisStore final : public RemoteStore {
 public:
  RedisStore(const RedisUrl& url, RemoteStoreOptions options);

  boost::asio::awaitable<Status> add(std::string_view token, std::string_view username,
                                     std::string_view gamename, std::string_view json) override;
  boost::asio::awaitable<Lookup> find(std::string_view token) override;
  Probe probe() override;
  boost::asio::awaitable<std::vector<NodeCheck>> check() override;
  const std::string& name() const override { return name_; }

 private:
  RedisConnection& connection(const boost::asio::any_io_executor& executor);

  std::shared_ptr<const NodeSettings> settings_;
  RemoteStoreOptions options_;
  std::string name_;
  std::uint64_t owner_;
  std::string expiry_;  // SET's PX argument, the ttl in decimal milliseconds; "" for none
};

}  // namespace registry
