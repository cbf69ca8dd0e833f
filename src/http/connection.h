// One client connection of an event loop, from its accept to its close: it
// reads each request, runs the handler, writes the reply, and repeats while
// the connection stays open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>

#include "http/budget.h"
#include "http/clock.h"
#include "http/connection_hub.h"
#include "http/handler.h"
#include "http/limits.h"
#include "http/observer.h"
#include "http/request.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

class RequestParser;
struct RequestStorage;
struct RequestTraits;

/// How long a connection may sit idle between requests, how long one
/// request may take to arrive once its first byte has, and how long a TLS
/// connection may take for its handshake from its accept.
struct Timeouts {
  int idleSeconds = kIdleTimeoutSeconds;
  int requestSeconds = kRequestTimeoutSeconds;
  int handshakeSeconds = kHandshakeTimeoutSeconds;
};

/// What the hub knows of a connection, whatever its stream: its place in the
/// hub's list, its deadline and the TCP socket under its stream. Closing that
/// socket fails whatever the stream waits on.
class ConnectionLink {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  /// Closes the socket if its deadline has passed; pending operations then fail.
  void closeIfExpired(std::int64_t now) {
    if (deadline_ < now) close();
  }
  /// Closes the socket if the connection waits for a request and none has
  /// begun to arrive.
  virtual void closeIfIdle() = 0;
  void close() {
    if (tcp_->is_open()) {
      error_code ignored;
      tcp_->close(ignored);
    }
  }

  // The hub's list of its connections.
  ConnectionLink* prev = nullptr;
  ConnectionLink* next = nullptr;

 protected:
  ConnectionLink() = default;
  ~ConnectionLink() = default;
  ConnectionLink(const ConnectionLink&) = delete;
  ConnectionLink& operator=(const ConnectionLink&) = delete;

  void setDeadline(int seconds) { deadline_ = monotonicSeconds() + seconds; }

  tcp::socket* tcp_ = nullptr;  // under the connection's stream, once it is made
  std::int64_t deadline_ = 0;
  bool idle_ = false;  // waiting for the first bytes of a request
};

/// The stream of a connection on a TLS listener (src/http/tls_stream.h): OpenSSL
/// through Asio's stream, under Beast's, which gathers a reply's buffers
/// into one record; it gives its buffers back while the connection is idle.
class TlsStream;

/// One client connection: its stream (a TCP socket, or TLS over one), read
/// buffer and the request and reply it is working on, kept from one request
/// to the next to save allocations. Instantiated for tcp::socket and
/// TlsStream only, in connection.cpp.
template <class Stream>
class Connection final : public ConnectionLink, public BodySource, public PeerSource {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Connection(Stream stream, const Handler& handler, ConnectionHub& hub, Timeouts timeouts);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// How run() ended: the connection is over and closed, or it waits for
  /// its next request, parked (see park()).
  enum class Ended { kClosed, kParked };
  /// Serves requests until the connection is over, then closes it; or until
  /// it waits for a request with nothing of one in the socket, for park().
  /// Called again once parked, it goes on where it stopped.
  awaitable<Ended> run();
  /// Waits for bytes on an idle connection without a coroutine: the wait's
  /// handler owns the connection and serves it again (serveUntilIdle()) when
  /// the socket is readable or closed. Meanwhile the connection holds only
  /// itself, its socket's place in the reactor and the wait: no read buffer
  /// and no coroutine frame.
  static void park(std::unique_ptr<Connection> self);

  void closeIfIdle() override {
    if (idle_ && !requestArriving()) close();
  }

 private:
  /// How far readHead() got: the head is read, or there is a reply of the
  /// server's own to send before the connection closes, or the connection
  /// is over without one.
  enum class HeadRead { kComplete, kReplyAndClose, kCloseQuietly };
  /// What the handler left: a reply to send, the overload reply to make, or
  /// a connection to close without a reply.
  enum class Handled { kReply, kOverloaded, kClose };
  enum class Read { kData, kClosed, kOverloaded };
  /// What awaitRequest() found: a request to serve, the end of the
  /// connection, or nothing yet (the connection parks).
  enum class Awaited { kRequest, kClose, kPark };
  /// The read buffer of a connection, counted on the connection's account.
  using ReadBuffer = boost::beast::basic_flat_buffer<Counted<char>>;

  awaitable<bool> serveOneRequest();
  awaitable<void> readRest() override;
  awaitable<Awaited> awaitRequest();
  /// Reads what has arrived without waiting: `would_block` when nothing has.
  std::size_t readNow(boost::asio::mutable_buffer buffer, error_code& ec);
  /// Makes the stream ready to wait parked; false over TLS when OpenSSL
  /// holds part of a record, which the stream must read on.
  bool parkStream();
  /// Charges the budget `bytes` for the TLS state, in all (0 at the end);
  /// false, charging nothing more, when the budget cannot spare them.
  bool chargeTlsState(std::size_t bytes);
  /// Charges the whole TLS state before the stream is used again after a
  /// park; throws BudgetExhausted when the budget cannot spare it. Nothing
  /// over plain TCP.
  void chargeActiveTlsState();
  awaitable<bool> readOnceBudgetAllows();
  awaitable<bool> waitForStorage();
  void prepareBody();
  awaitable<Handled> runHandler();
  awaitable<Read> readMore();
  template <class Grow>
  awaitable<bool> growWithBudget(Grow grow);
  std::size_t headRoomWanted() const;
  std::size_t bodyRoomWanted() const;
  awaitable<bool> pauseForBudget();
  awaitable<HeadRead> readHead();
  awaitable<void> parseUntilDone();
  bool framingTooLong() const;
  awaitable<bool> discardRest();
  bool discardBuffered();
  error_code putBuffered();
  awaitable<void> sendReply(const RequestTraits& traits, bool& keepAlive);
  awaitable<error_code> sendStreamed(bool chunked);
  awaitable<void> lingerAndClose();
  awaitable<void> lingerOnSocket();
  awaitable<bool> handshake();
  void prepareErrorReply(int status);
  void prepareOverloadReply();
  void addRefusalHeaders();

  /// Whether bytes of a request wait in the socket (or, over TLS, in the
  /// stream), unread.
  bool requestArriving();
  void ended(Observer::Answer answer);
  boost::asio::ip::address peerAddress() override;
  Request& request();
  const Request& request() const;
  ResponseWriter& writer();
  RequestParser& parser();

  Stream stream_;
  const Handler& handler_;
  ConnectionHub& hub_;
  const Timeouts timeouts_;
  Account account_;  // before the buffer counted on it
  ReadBuffer buffer_{Counted<char>(&account_)};
  std::unique_ptr<RequestStorage> storage_;  // while a request is in progress
  std::size_t headBytes_ = 0;                // of the request in progress, as parsed
  bool admitted_ = false;
  bool serving_ = false;        // admitted and, over TLS, past its handshake
  std::size_t tlsCharged_ = 0;  // of the budget, for the TLS state
  bool continuePending_ = false;
  bool bodyCutOff_ = false;      // the peer went away or timed out inside the body
  bool readToEnd_ = false;       // the last request answered was read whole, and nothing after it
  bool replied_ = false;         // the reply to the request in progress went out
  bool serverAnswered_ = false;  // the reply in progress is the server's own
  std::chrono::steady_clock::time_point started_;  // of the request, when observed
  boost::asio::ip::address peer_;                  // once peerAddress() has read it
  bool peerKnown_ = false;
};

/// Logs the exception that ended a connection's coroutine, if any: the
/// completion of the coroutines that serve connections.
void logConnectionFailure(std::exception_ptr e) noexcept;

/// Serves one accepted connection until it closes.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler& handler, ConnectionHub& hub,
                                             Timeouts timeouts = {});

/// Serves one accepted connection of a TLS listener until it closes: the
/// handshake with `context`, which the connection keeps for its life, then
/// requests as serveConnection() serves them.
boost::asio::awaitable<void> serveTlsConnection(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<boost::asio::ssl::context> context,
                                                const Handler& handler, ConnectionHub& hub,
                                                Timeouts timeouts = {});

}  // namespace http
