// What the two Redis stores (one server, a cluster) share: the commands of
// add and find, what their replies mean, the observer's calls, the start-up
// probe's private loop and a node's health check. They differ in where a
// command goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/redis_connection.h"
#include "registry/remote_store.h"

namespace registry {

/// Games in Redis: add is SET key value NX, with PX and the ttl when the
/// options give one; find is GET key, its value checked to be the game asked
/// for. Each call is told to the options' observer. A store derived from it
/// says where a command goes (route) and what its probe asks (probeOn), and
/// checks its nodes with ping().
class RedisStoreBase : public RemoteStore {
 public:
  boost::asio::awaitable<Status> add(std::string_view token, std::string_view username,
                                     std::string_view gamename, std::string_view json) final;
  boost::asio::awaitable<Lookup> find(std::string_view token) final;
  Probe probe() final;
  const std::string& name() const final { return name_; }

 protected:
  RedisStoreBase(const RedisUrl& url, RemoteStoreOptions options);

  const RemoteStoreOptions& options() const { return options_; }
  /// This store's states among those of each loop.
  std::uint64_t storeId() const { return storeId_; }

  /// Sends `command`, for the game at `key`, to the node that serves it from
  /// the loop that runs `executor`, and waits for its reply until `deadline`.
  virtual boost::asio::awaitable<CallResult> route(const boost::asio::any_io_executor& executor,
                                                   std::string_view key, const Command& command,
                                                   Clock::time_point deadline) = 0;
  /// The start-up probe, on the private loop of `context`: fills in `probe`
  /// and ends with the loop left with nothing to run, or stopped.
  virtual boost::asio::awaitable<void> probeOn(boost::asio::io_context& context, Probe& probe) = 0;

  /// A health check of `node`: PING, answered until `deadline`.
  static boost::asio::awaitable<NodeCheck> ping(RedisConnection& node, Clock::time_point deadline);

 private:
  RemoteStoreOptions options_;
  std::string name_;
  std::uint64_t storeId_;
  std::string expiry_;  // SET's PX argument, the ttl in decimal milliseconds; "" for none
};

}  // namespace registry
