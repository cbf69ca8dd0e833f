// What the server tells of its connections and requests, for metrics.
#pragma once

#include <chrono>

#include "http/request.h"
#include "http/response.h"

namespace http {

/// Watches a server's traffic, for metrics. Called on the event loops'
/// threads, at the same time from several of them; keep every call cheap.
class Observer {
 public:
  /// How a request ended.
  enum class Answer {
    kHandled,  ///< the handler made the reply
    kRefused,  ///< the server answered it itself (an error status)
    kDropped,  ///< no reply: the peer went away or the connection broke
  };

  virtual ~Observer() = default;
  virtual void connectionOpened() = 0;
  virtual void connectionClosed() = 0;
  /// A request's first bytes have arrived.
  virtual void requestStarted() = 0;
  /// The request that requestStarted announced has been answered (its reply
  /// handed to the socket) or dropped; `elapsed` counts from its first bytes.
  virtual void requestEnded(const Request& request, const ResponseWriter& reply, Answer answer,
                            std::chrono::steady_clock::duration elapsed) = 0;
};

}  // namespace http
