// What the network stores have beyond the Store interface: their options,
// the observer of their calls, the start-up probe and the health checks, and
// the factory that makes the one a Redis URL names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/call_error.h"
#include "registry/redis_url.h"
#include "registry/store.h"

namespace boost::asio::ssl {
class context;
}

namespace registry {

/// The two calls of a store, as its observer is told of them.
enum class Operation : unsigned char { kAdd, kFind };

/// Told of every finished call, on the loop that made it: which call, its
/// answer, why it failed if it did (kNone unless it answered kUnavailable; a
/// refused greeting counts as kConnection), and how long it took. Every loop calls
/// it, so it must be thread-safe, and cheap: it runs on the request's path.
using CallObserver = std::function<void(Operation, Status, CallError, std::chrono::nanoseconds)>;

/// Writes one line about the store to the service's log (without a trailing
/// newline). Called from any loop, so it must be thread-safe; a store calls it
/// for events, never once per call.
using StoreLog = std::function<void(std::string_view)>;

struct RemoteStoreOptions {
  /// The longest a call waits, connecting included, before it answers
  /// kUnavailable. No default: the service's options give it.
  std::chrono::milliseconds timeout;
  CallObserver observer;  // may be empty
  /// How long Redis keeps each game added, as the key's own expiry (SET ... PX):
  /// it holds for every instance and across restarts. 0 (or less): keys never expire.
  std::chrono::milliseconds ttl{0};
  StoreLog log = {};  // may be empty
  /// The TLS client context for a rediss:// or rediss-cluster:// URL
  /// (makeRedisTlsContext); makeRemoteStore() makes one that trusts the
  /// system's authorities when it is null.
  std::shared_ptr<boost::asio::ssl::context> tls = {};
};

/// What the start-up probe found.
struct Probe {
  std::string cause;  // why the store does not answer; "" when it does
  /// The cause is the configuration (a password or database refused, a URL
  /// of the wrong kind for the server): waiting will not mend it.
  bool misconfigured = false;
};

/// One node's answer to a health check.
struct NodeCheck {
  std::string node;   // "host:port"
  std::string cause;  // why it did not answer; "" when it did
};

/// A store on other servers, reached over the network from each event loop
/// that calls it. It must outlive every call in progress.
class RemoteStore : public Store {
 public:
  /// Asks the store once from a private event loop, waiting at most the
  /// timeout. For start-up; blocks the calling thread.
  virtual Probe probe() = 0;
  /// Asks each node that the store needs whether it answers, on the calling
  /// loop, within the timeout. For a health check that runs on a loop of its
  /// own again and again.
  virtual boost::asio::awaitable<std::vector<NodeCheck>> check() = 0;
  /// The store's URL without its password, for log lines.
  virtual const std::string& name() const = 0;
};

/// The store a Redis URL names: one server, or a cluster; over TLS with
/// `options.tls` when the URL says so.
std::unique_ptr<RemoteStore> makeRemoteStore(const RedisUrl& url, RemoteStoreOptions options);

}  // namespace registry
