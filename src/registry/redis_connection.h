// One event loop's connection to one Redis server: its socket (or its TLS
// stream), connecting and greeting, the pause before the next attempt, and
// the pipeline of its calls (RedisPipeline).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/backoff.h"
#include "registry/redis_pipeline.h"
#include "registry/redis_url.h"
#include "registry/wakeup.h"

namespace boost::asio::ssl {
class context;
}

namespace registry {

/// A connection lost after it answered is made again at the next call. Each
/// failure after that makes the next attempt wait: first this long, then
/// twice as long each time, up to the most. A reply resets the wait.
inline constexpr std::chrono::milliseconds kReconnectFirstDelay{50};
inline constexpr std::chrono::milliseconds kReconnectMaxDelay{1000};

/// How to reach and greet one Redis server.
struct NodeSettings {
  NodeAddress address;
  std::string user;                     // AUTH USER PASSWORD when not empty
  std::optional<std::string> password;  // AUTH on connect when set
  int db = 0;                           // SELECT on connect when not 0
  /// The longest a call waits, connecting included; the store's own.
  std::chrono::milliseconds timeout;
  /// Told of each connection dropped for a protocol fault; may be empty.
  std::function<void(std::string_view)> log;
  /// The TLS client context (redis_tls.h), shared by every connection; null
  /// for plain TCP.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

/// One event loop's connection to one Redis server. Commands from every
/// coroutine of the loop are pipelined on it: what the loop adds in one turn
/// goes out in one socket write at the turn's end, or sooner at sixteen
/// commands or 64 KiB, and one read takes every reply that has come, matched
/// to the commands in order. A
/// waiting call is parked without a timer of its own: one timer of the
/// connection, set for the earliest deadline among its calls, ends those
/// that waited too long. The connection is made on first use and
/// made again after a failure, after a pause that grows with repeated
/// failures; while that pause runs, calls fail at once. Used from its loop's
/// thread only.
///
/// With a TLS context in its settings, each connection is a TLS stream over
/// its own TCP socket: the handshake follows the TCP connect within the same
/// timeout, and everything else is the same code over the other stream.
///
/// The replies are matched to their commands by the connection's
/// RedisPipeline. A fault it finds, a reply that fails its command's check,
/// and a call that waited a whole timeout with the oldest command still
/// unanswered each end the connection, with every pending call answered as
/// failed; a protocol fault is said in the log once.
class RedisConnection {
 public:
  RedisConnection(const boost::asio::any_io_executor& executor,
                  std::shared_ptr<const NodeSettings> settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  /// Sends one command and waits for its reply until `deadline`. With
  /// `asking`, an ASKING command goes just before it (a cluster's redirect).
  boost::asio::awaitable<CallResult> call(Command command, Clock::time_point deadline,
                                          bool asking = false);
  /// The same for a command that any reply can answer.
  boost::asio::awaitable<CallResult> call(std::span<const std::string_view> args,
                                          Clock::time_point deadline, bool asking = false) {
    return call(Command{args}, deadline, asking);
  }

  /// Closes the socket and stops every timer, for the loop's end.
  void close() noexcept;

  const NodeAddress& address() const { return settings_->address; }
  /// Why the connection last failed ("" while none has).
  const std::string& lastError() const { return lastError_; }

 private:
  enum class State { kDown, kConnecting, kReady, kClosed };
  /// One TLS connection's stream and the TCP socket under it (defined in the
  /// .cpp). Made anew for each connection, and kept by what still runs on it,
  /// so that an operation of a lost one never touches the next one's socket.
  struct TlsStream;

  /// A caller waiting for its reply; owned by the connection, in waiting_
  /// while its call runs.
  struct Waiter final : PipelineCall {
    explicit Waiter(RedisConnection& connection) : owner(connection) {}
    void answer() override {
      answered = true;
      parked.resume(owner.executor_);
    }
    RedisConnection& owner;
    Clock::time_point deadline{};
    bool answered = false;
    Parked parked;
    Waiter* previous = nullptr;  // in waiting_
    Waiter* next = nullptr;
  };

  void startConnecting();
  boost::asio::awaitable<void> connect(std::uint64_t generation);
  /// Reads replies from `stream` (the plain socket, or `tls`) until it fails.
  template <class Stream>
  boost::asio::awaitable<void> readReplies(Stream& stream, std::shared_ptr<TlsStream> tls,
                                           std::uint64_t generation);
  /// The TCP socket of the connection: the plain one, or the TLS stream's.
  boost::asio::ip::tcp::socket& socket();
  void scheduleFlush();
  void flush();
  /// The end of a write of `sending_`, with its error.
  void written(const boost::system::error_code& ec, const std::shared_ptr<TlsStream>& tls);
  /// Ends the connection: every pending caller gets no answer, for `why`.
  void fail(CallError why, std::string cause);
  /// Ends each waiting call whose deadline has come, and the connection when
  /// its oldest command has waited a whole timeout; then sets the timer for
  /// the next deadline.
  void endOverdueCalls();
  /// Sets the deadline timer for `deadline`, unless it is set for as early.
  void armDeadline(Clock::time_point deadline);
  Waiter& takeWaiter();
  void returnWaiter(Waiter& waiter);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const NodeSettings> settings_;
  boost::asio::ip::tcp::socket socket_;  // plain TCP's
  std::shared_ptr<TlsStream> tls_;       // TLS's: the current connection's stream
  boost::asio::steady_timer connectTimer_;
  State state_ = State::kDown;
  /// Tells the coroutines and handlers of a failed connection from those of
  /// the next one: each failure advances it.
  std::uint64_t generation_ = 0;
  Clock::time_point retryAt_{};
  host::Backoff backoff_{kReconnectFirstDelay, kReconnectMaxDelay};
  std::string lastError_;
  boost::asio::ip::tcp::resolver resolver_;
  bool resolving_ = false;  // a resolve runs, maybe for an attempt given up already

  RedisPipeline pipeline_;
  std::string sending_;  // the bytes of the write in progress
  bool writing_ = false;
  bool flushScheduled_ = false;

  std::vector<std::unique_ptr<Waiter>> spareWaiters_;
  /// The calls in progress, newest first; the connection owns their waiters,
  /// so that a coroutine destroyed unresumed leaves none behind.
  Waiter* waiting_ = nullptr;
  boost::asio::steady_timer deadlineTimer_;
  bool deadlineArmed_ = false;
  Clock::time_point deadlineAt_{};
  std::uint64_t deadlineRound_ = 0;  // tells the timer's current wait from those it replaced

  /// Made on the first connect; one read takes up to this much.
  std::unique_ptr<char[]> readBuffer_;
};

}  // namespace registry
