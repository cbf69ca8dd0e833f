#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/redis_reply.h"
#include "registry/redis_url.h"
#include "registry/wakeup.h"

namespace registry {

using Clock = std::chrono::steady_clock;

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
  std::chrono::milliseconds timeout{1000};
};

/// Why a command got no answer.
enum class Failure : unsigned char {
  kNone,        // it got one
  kTimeout,     // no reply before the deadline
  kConnection,  // no connection, or the connection was lost with the command pending
  kBadReply,    // the server sent what is no reply to it
};

/// A command's outcome: its reply when `answered`, else why there is none.
struct CallResult {
  bool answered = false;
  Reply reply;
  Failure failure = Failure::kConnection;
};

/// One event loop's connection to one Redis server. Commands from every
/// coroutine of the loop are pipelined on it: gathered into few socket
/// writes (what the loop adds before it next turns, or sixteen at a time),
/// their replies matched in order. The
/// connection is made on first use and made again after a failure, after a
/// pause that grows with repeated failures; while that pause runs, calls fail
/// at once. Used from its loop's thread only.
class RedisConnection {
 public:
  RedisConnection(const boost::asio::any_io_executor& executor,
                  std::shared_ptr<const NodeSettings> settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  /// Sends one command and waits for its reply until `deadline`. With
  /// `asking`, an ASKING command goes just before it (a cluster's redirect).
  boost::asio::awaitable<CallResult> call(std::span<const std::string_view> command,
                                          Clock::time_point deadline, bool asking = false);

  /// Closes the socket and stops every timer, for the loop's end.
  void close() noexcept;

  const NodeAddress& address() const { return settings_->address; }
  /// Why the connection last failed ("" while none has).
  const std::string& lastError() const { return lastError_; }

 private:
  enum class State { kDown, kConnecting, kReady, kClosed };
  enum class Kind : std::uint8_t { kCall, kHello, kAsking };

  /// A caller waiting for its reply.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wakeup(executor) {}
    Wakeup wakeup;
    CallResult result;
    std::uint64_t sequence = 0;
  };

  /// A command written (or about to be), in the order of the replies to come.
  struct Pending {
    Waiter* waiter;  // null for the connection's own commands, or once the caller gave up
    /// When the caller began to wait (its deadline less the timeout); for the
    /// connection's own commands, that of the oldest call behind them.
    Clock::time_point since;
    Kind kind;
  };

  void startConnecting();
  boost::asio::awaitable<void> connect(std::uint64_t generation);
  boost::asio::awaitable<void> readReplies(std::uint64_t generation);
  /// Hands a reply to the oldest pending command; false when the connection failed.
  bool deliver(Reply&& reply);
  void scheduleFlush();
  void flush();
  /// Ends the connection: every pending caller gets no answer, for `why`.
  void fail(Failure why, std::string cause);
  void giveUp(Waiter& waiter);
  std::unique_ptr<Waiter> takeWaiter();
  void returnWaiter(std::unique_ptr<Waiter> waiter);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const NodeSettings> settings_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connectTimer_;
  State state_ = State::kDown;
  /// Tells the coroutines and handlers of a failed connection from those of
  /// the next one: each failure advances it.
  std::uint64_t generation_ = 0;
  Clock::time_point retryAt_{};
  std::chrono::milliseconds retryDelay_{0};
  std::string lastError_;

  std::string outgoing_;            // commands not yet handed to the socket
  std::size_t unsentCommands_ = 0;  // how many commands outgoing_ holds
  std::string sending_;             // the bytes of the write in progress
  bool writing_ = false;
  bool flushScheduled_ = false;

  boost::circular_buffer<Pending> pending_;
  std::uint64_t firstSequence_ = std::uint64_t{1} << 32;  // the sequence of pending_.front()
  std::vector<std::unique_ptr<Waiter>> spareWaiters_;

  ReplyReader reader_;
  std::array<char, 16384> readBuffer_;
};

}  // namespace registry
