#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
  /// Told of each connection dropped for a protocol fault; may be empty.
  std::function<void(std::string_view)> log;
};

/// A set of reply types, one bit for each.
using ReplyTypes = std::uint8_t;

constexpr ReplyTypes replyType(Reply::Type type) {
  return static_cast<ReplyTypes>(1u << static_cast<unsigned>(type));
}
inline constexpr ReplyTypes kAnyReply = 0xFF;

/// A command as a connection sends it, with what can answer it.
struct Command {
  std::span<const std::string_view> args;
  /// The reply types that can answer it; an error reply can answer any
  /// command. A reply of another type shows the pipeline out of step.
  ReplyTypes answers = kAnyReply;
  /// Looks further at a reply of one of those types, with `checkWith`: null
  /// when it can answer the command, else why not (say, a record that is not
  /// the one asked for). Runs in the caller once the reply came.
  const char* (*check)(const Reply&, std::string_view) = nullptr;
  std::string_view checkWith = {};
  /// Replies of these types answer the caller only once the pipeline is
  /// shown in step after them: a write's acknowledgement, a lookup's nil,
  /// which a reply meant for another command could stand in for unseen. A
  /// write that holds such a command ends with an ECHO of a number of the
  /// connection's own; the replies wait for that number to come back.
  ReplyTypes confirm = 0;
};

/// Why a command got no answer.
enum class Failure : unsigned char {
  kNone,        // it got one
  kTimeout,     // no reply before the deadline
  kConnection,  // no connection, or the connection was lost with the command pending
  kRefused,     // the server refused the greeting: the password, or the database
  kBadReply,    // the server sent what is no reply to it, or to anything asked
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
/// their replies matched in order. The connection is made on first use and
/// made again after a failure, after a pause that grows with repeated
/// failures; while that pause runs, calls fail at once. Used from its loop's
/// thread only.
///
/// Replies are matched by their order alone, so a server that sends one too
/// many, or one that no command asked for, would hand every later caller the
/// answer to another command. The connection does not wait to see that: a
/// reply that cannot answer its command (a type, or a check, of the
/// command's), bytes while no command is pending, and a reply larger than
/// the reader takes each end the connection, with every pending call
/// answered as failed, and say so in the log once.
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
  enum class Kind : std::uint8_t {
    kCall,     // a caller's command
    kConfirm,  // the ECHO that ends a write
    kHello,    // AUTH or SELECT on connect
    kAsking,   // ASKING before a redirected command
  };

  /// A caller waiting for its reply.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wakeup(executor) {}
    Wakeup wakeup;
    CallResult result;
    std::uint64_t sequence = 0;  // that of the caller's entry
  };

  /// A command written (or about to be), in the order of the replies to come.
  struct Pending {
    Waiter* waiter;  // null for the connection's own commands, or once the caller gave up
    /// When the caller began to wait (its deadline less the timeout); for the
    /// connection's own commands, that of the oldest call behind them.
    Clock::time_point since;
    std::uint64_t echo;  // kConfirm: the number sent
    ReplyTypes answers;
    ReplyTypes confirm;  // kCall: the reply types that wait for the next kConfirm
    Kind kind;
  };

  void startConnecting();
  boost::asio::awaitable<void> connect(std::uint64_t generation);
  boost::asio::awaitable<void> readReplies(std::uint64_t generation);
  /// Hands a reply to the oldest pending command; false when the connection failed.
  bool deliver(Reply&& reply);
  /// Ends the connection for a reply that cannot answer `entry`, a command
  /// taken off the queue already; always false.
  bool reject(const Pending& entry, std::string cause);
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
  boost::asio::ip::tcp::resolver resolver_;
  bool resolving_ = false;  // a resolve runs, maybe for an attempt given up already
  std::uint64_t nextEcho_ = 1;
  bool echoDue_ = false;       // outgoing_ holds a command whose reply may wait for an echo
  std::vector<Waiter*> held_;  // answered, in reply order, until the next echo comes back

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
