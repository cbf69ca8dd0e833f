#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/handler.h"
#include "http/limits.h"

namespace http {

class Connection;
struct Exchange;

/// How long a connection may sit idle between requests, and how long one
/// request may take to arrive once its first byte has.
struct Timeouts {
  int idleSeconds = kIdleTimeoutSeconds;
  int requestSeconds = kRequestTimeoutSeconds;
};

/// The open connections of one event loop, so that a periodic sweep can close
/// those whose deadline has passed. Used from its loop's thread only.
class ConnectionList {
 public:
  ConnectionList();
  ~ConnectionList();
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  void add(Connection* c);
  void remove(Connection* c);
  /// Closes every connection whose deadline is before `now` (monotonic seconds).
  void closeExpired(std::int64_t now);
  std::size_t size() const { return size_; }

  /// Empty storage for one request, from the pool or new.
  std::unique_ptr<Exchange> acquireExchange();
  /// Empties request storage and keeps it for a later request, or frees it
  /// when the pool is full or the storage holds more than a spare may.
  void releaseExchange(std::unique_ptr<Exchange> exchange);
  /// Bytes held by the spare request storages.
  std::size_t spareBytes() const;

 private:
  std::vector<std::unique_ptr<Exchange>> spare_;
  Connection* head_ = nullptr;
  std::size_t size_ = 0;
};

/// Serves one accepted connection until it closes: reads each request, runs
/// `handler`, writes the reply, and repeats while the connection stays open.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler& handler, ConnectionList& list,
                                             Timeouts timeouts = {});

}  // namespace http
