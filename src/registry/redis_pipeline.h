// The commands of one Redis connection and the matching of replies to them,
// apart from any socket: commands in, bytes to send out; bytes read in, each
// waiting call answered. The held replies and the ECHO that releases them.
#pragma once

#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/call_error.h"
#include "registry/redis_reply.h"

namespace registry {

using Clock = std::chrono::steady_clock;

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

/// A command's outcome: its reply when `answered`, else why there is none.
struct CallResult {
  bool answered = false;
  Reply reply;
  CallError failure = CallError::kConnection;
};

/// A call waiting in a pipeline. The pipeline puts the outcome in `result`,
/// then calls answer(), once.
class PipelineCall {
 public:
  CallResult result;

 protected:
  PipelineCall() = default;
  ~PipelineCall() = default;
  PipelineCall(const PipelineCall&) = delete;
  PipelineCall& operator=(const PipelineCall&) = delete;

 private:
  friend class RedisPipeline;
  /// The outcome is in `result`.
  virtual void answer() = 0;
  std::uint64_t sequence_ = 0;  // that of the call's entry
};

/// Why the connection must end: what its calls are told, and what the log is.
struct PipelineFault {
  CallError why;
  std::string cause;
};

/// The calls of one connection, in the order of the replies to come. Replies
/// are matched by their order alone, so a server that sends one too many, or
/// one that no command asked for, would hand every later caller the answer to
/// another command. The pipeline does not wait to see that: a reply of a type
/// its command cannot take, an ECHO that comes back with another number, a
/// reply while no command is pending and bytes that are no reply each are a
/// fault, after which the connection is to end and fail() be called. Used
/// from one thread.
class RedisPipeline {
 public:
  /// A write goes out at the end of its loop's turn, or as soon as this many
  /// commands or bytes have gathered: Redis then works on them while the loop
  /// turns the next requests into commands, and their replies come a whole
  /// turn sooner.
  static constexpr std::size_t kCommandsPerWrite = 16;
  static constexpr std::size_t kBytesPerWrite = 65536;

  RedisPipeline();

  /// Queues `command` for `call`, just after an ASKING with `asking`; `since`
  /// is when the caller began to wait.
  void add(const Command& command, PipelineCall& call, Clock::time_point since, bool asking);
  /// A connection was made: its greeting (AUTH when `password` is set, as
  /// `user` when that is not empty; SELECT `db` when not 0) goes before every
  /// command queued.
  void greet(std::string_view user, const std::optional<std::string>& password, int db,
             Clock::time_point now);

  bool hasOutgoing() const { return !outgoing_.empty(); }
  /// Enough has gathered for one write.
  bool writeFull() const {
    return unsentCommands_ >= kCommandsPerWrite || outgoing_.size() >= kBytesPerWrite;
  }
  /// Moves the bytes gathered to `into`, which is empty, ending them with an
  /// ECHO when a reply among them will wait for one.
  void takeWrite(std::string& into);

  /// What bytes read from the connection did.
  struct Fed {
    bool replied = false;  // a reply answered its command
    std::optional<PipelineFault> fault;
  };
  /// Takes bytes read from the connection and hands each whole reply to its
  /// command's caller, up to the first fault.
  Fed feed(const char* data, std::size_t size);

  /// The caller of `call`, still unanswered, stops waiting: `call` is
  /// answered kTimeout at once. Its reply, when it comes, is read and
  /// dropped, and the replies after it keep their order.
  void giveUp(PipelineCall& call);
  /// When the caller of the oldest command pending began to wait.
  std::optional<Clock::time_point> oldestSince() const;

  /// The connection ended: every call pending or held is answered as failed
  /// for `why`, and the bytes not yet taken or read are dropped.
  void fail(CallError why);

 private:
  enum class Kind : std::uint8_t {
    kCall,     // a caller's command
    kConfirm,  // the ECHO that ends a write
    kHello,    // AUTH or SELECT on connect
    kAsking,   // ASKING before a redirected command
  };

  /// A command written (or about to be), in the order of the replies to come.
  struct Pending {
    PipelineCall* call;  // null for the pipeline's own commands, or once the caller gave up
    /// When the caller began to wait; for the pipeline's own commands, that
    /// of the oldest call behind them.
    Clock::time_point since;
    std::uint64_t echo;  // kConfirm: the number sent
    ReplyTypes answers;
    ReplyTypes confirm;  // kCall: the reply types that wait for the next kConfirm
    Kind kind;
  };

  /// Hands a reply to the oldest pending command: a fault if it cannot have it.
  std::optional<PipelineFault> deliver(Reply&& reply);
  /// The fault of a reply that cannot answer `entry`, a command taken off
  /// the queue already: its caller is answered here.
  static PipelineFault reject(const Pending& entry, std::string cause);

  std::string outgoing_;            // commands not yet taken for a write
  std::size_t unsentCommands_ = 0;  // how many commands outgoing_ holds
  std::uint64_t nextEcho_ = 1;
  bool echoDue_ = false;             // outgoing_ holds a command whose reply may wait for an echo
  std::vector<PipelineCall*> held_;  // answered, in reply order, until the next echo comes back
  boost::circular_buffer<Pending> pending_;
  std::uint64_t firstSequence_ = std::uint64_t{1} << 32;  // the sequence of pending_.front()
  ReplyReader reader_;
};

}  // namespace registry
