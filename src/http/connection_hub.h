// What the connections of one event loop share: the list of them for the
// deadline sweep and the drain, the pool of request storage, the timer that
// ends a loop's turn, and the settings they all read.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/budget.h"
#include "http/observer.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

class ConnectionLink;
struct RequestStorage;

/// The reply to a request that the server cannot take on for want of memory
/// (the client-bytes budget is spent): status 503 with "Retry-After: 1", this
/// content type and body, and the connection closes after it.
struct OverloadReply {
  std::string contentType;
  std::string body;
};

/// Adds header fields to a refusal that the server writes itself because of a
/// limit of its own: a body too large (413) or a request it cannot hold (503).
/// It is given the request as far as it was read, which for a request refused
/// inside its head may be without some of its header fields. Refusals of
/// requests that break the protocol (400, 417, 431, 505) never get it.
using RefusalHeaders = std::function<void(ResponseWriter&, const Request&)>;

/// The hub of one event loop's connections: it lists the open ones, so that
/// a periodic sweep can close those whose deadline has passed and a drain can
/// reach them all; pools the request storage they take turns with; ends the
/// loop's turn for those that defer their next read; and holds what they read
/// of the server's settings. Used from its loop's thread only, but size().
class ConnectionHub {
 public:
  /// `overload` is the reply when the budget is spent; `budget` bounds the
  /// bytes that the connections hold (nothing does when it is null);
  /// `refusalHeaders`, when set, adds to the refusals for the server's own
  /// limits. All must outlive the hub.
  explicit ConnectionHub(const OverloadReply& overload, ByteBudget* budget = nullptr,
                         Observer* observer = nullptr,
                         const RefusalHeaders* refusalHeaders = nullptr);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  void add(ConnectionLink* c);
  void remove(ConnectionLink* c);
  /// Closes every connection whose deadline is before `now` (monotonic seconds).
  void closeExpired(std::int64_t now);
  /// The connections in the list. May be read from any thread, which then
  /// learns about how many there are.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

  ByteBudget* budget() const { return budget_; }
  Observer* observer() const { return observer_; }

  /// Starts a drain: idle connections close now (unless a request is already
  /// arriving), the others after the reply to the request in progress, which
  /// carries "Connection: close".
  void drain();
  bool draining() const { return draining_; }
  /// Closes every connection at once.
  void closeAll();
  const OverloadReply& overload() const { return overload_; }
  /// The hook for refusals of the server's own limits; null when there is none.
  const RefusalHeaders* refusalHeaders() const { return refusalHeaders_; }

  /// Empty storage for one request, from the pool or new; null when the
  /// budget cannot spare new storage.
  std::unique_ptr<RequestStorage> acquireStorage();
  /// Empties request storage and keeps it for a later request, or frees it
  /// when the pool is full or the storage holds more than a spare may.
  void releaseStorage(std::unique_ptr<RequestStorage> storage);
  /// Bytes held by the spare request storages.
  std::size_t spareBytes() const;

  /// The timer that afterThisTurn() waits on: one of the loop's own, made
  /// after the loop's io_context so that it is destroyed before it. Without
  /// one, a connection reads its next request at once.
  void setTurnTimer(boost::asio::steady_timer* timer) { turnEnd_ = timer; }
  bool hasTurnTimer() const { return turnEnd_ != nullptr; }
  /// Waits until the loop has served what else it was woken for, and then
  /// kDeferredReadPasses times what its next look at the sockets found: a
  /// connection that has just replied then reads its next request after many
  /// other connections' replies, by when the request has usually arrived,
  /// instead of at once, when it almost never has and the read finds nothing.
  /// All the connections that wait go on together. Requires a turn timer.
  boost::asio::awaitable<void> afterThisTurn();

 private:
  // Lets the connections that wait in afterThisTurn() go on once `passes`
  // more passes over the loop's work are done.
  void endTurnAfter(int passes);

  const OverloadReply& overload_;
  ByteBudget* budget_;
  Observer* observer_;
  const RefusalHeaders* refusalHeaders_;
  bool draining_ = false;
  std::vector<std::unique_ptr<RequestStorage>> spare_;
  ConnectionLink* head_ = nullptr;
  std::atomic<std::size_t> size_{0};              // written by the loop's thread only
  boost::asio::steady_timer* turnEnd_ = nullptr;  // waited on by afterThisTurn()
  bool turnEndPosted_ = false;
};

}  // namespace http
