// The matching of a Redis connection's replies to its commands: see
// redis_pipeline.h.
#include "registry/redis_pipeline.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "registry/redis_command.h"

namespace registry {

namespace {

/// Write buffers that one burst grew past this are given back afterwards.
constexpr std::size_t kKeptWriteBufferBytes = 1u << 20;

/// The decimal text of an ECHO's number, in `buffer`.
std::string_view echoText(std::uint64_t number, std::array<char, 20>& buffer) {
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number).ptr;
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

const char* typeName(Reply::Type type) {
  switch (type) {
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kString:
      return "bulk string";
    case Reply::Type::kStatus:
      return "status";
    case Reply::Type::kError:
      return "error";
    case Reply::Type::kInteger:
      return "integer";
    case Reply::Type::kArray:
      return "array";
  }
  return "unknown";
}

constexpr ReplyTypes kStatusOnly = replyType(Reply::Type::kStatus);
constexpr ReplyTypes kStringOnly = replyType(Reply::Type::kString);

}  // namespace

RedisPipeline::RedisPipeline() : pending_(64) {}

void RedisPipeline::add(const Command& command, PipelineCall& call, Clock::time_point since,
                        bool asking) {
  // Room first, then the bytes, then the entries: nothing that can fail comes
  // between the bytes and their entries.
  const std::size_t entries = asking ? 2 : 1;
  if (pending_.reserve() < entries) pending_.set_capacity(pending_.capacity() * 2 + entries);
  const std::size_t mark = outgoing_.size();
  static constexpr std::string_view kAsking[] = {"ASKING"};
  try {
    if (asking) appendCommand(outgoing_, kAsking);
    appendCommand(outgoing_, command.args);
  } catch (...) {
    outgoing_.resize(mark);
    throw;
  }
  if (asking) pending_.push_back(Pending{nullptr, since, 0, kStatusOnly, 0, Kind::kAsking});
  call.sequence_ = firstSequence_ + pending_.size();
  pending_.push_back(Pending{&call, since, 0, command.answers, command.confirm, Kind::kCall});
  ++unsentCommands_;
  if (command.confirm != 0) echoDue_ = true;
}

void RedisPipeline::greet(std::string_view user, const std::optional<std::string>& password, int db,
                          Clock::time_point now) {
  std::string hello;
  std::size_t greetings = 0;
  if (password) {
    const std::string_view withUser[] = {"AUTH", user, *password};
    const std::string_view alone[] = {"AUTH", *password};
    if (!user.empty()) {
      appendCommand(hello, withUser);
    } else {
      appendCommand(hello, alone);
    }
    ++greetings;
  }
  if (db != 0) {
    const std::string number = std::to_string(db);
    const std::string_view select[] = {"SELECT", number};
    appendCommand(hello, select);
    ++greetings;
  }
  if (pending_.reserve() < greetings) pending_.set_capacity(pending_.capacity() + greetings);
  const Clock::time_point since = pending_.empty() ? now : pending_.front().since;
  for (std::size_t i = 0; i < greetings; ++i) {
    pending_.push_front(Pending{nullptr, since, 0, kStatusOnly, 0, Kind::kHello});
    --firstSequence_;
  }
  outgoing_.insert(0, hello);
}

void RedisPipeline::takeWrite(std::string& into) {
  if (echoDue_) {
    std::array<char, 20> buffer;
    const std::string_view echo[] = {"ECHO", echoText(nextEcho_, buffer)};
    if (pending_.full()) pending_.set_capacity(pending_.capacity() * 2);
    appendCommand(outgoing_, echo);
    pending_.push_back(
        Pending{nullptr, pending_.back().since, nextEcho_, kStringOnly, 0, Kind::kConfirm});
    ++nextEcho_;
    echoDue_ = false;
  }
  std::swap(outgoing_, into);
  unsentCommands_ = 0;
}

RedisPipeline::Fed RedisPipeline::feed(const char* data, std::size_t size) {
  Fed fed;
  if (!reader_.feed(data, size)) {
    fed.fault = PipelineFault{CallError::kBadReply, "unreadable reply: " + reader_.error()};
    return fed;
  }
  for (;;) {
    Reply reply;
    const ReplyReader::Result result = reader_.next(reply);
    if (result == ReplyReader::Result::kNeedMore) break;
    if (result == ReplyReader::Result::kError) {
      fed.fault = PipelineFault{CallError::kBadReply, "unreadable reply: " + reader_.error()};
      return fed;
    }
    fed.fault = deliver(std::move(reply));
    if (fed.fault) return fed;
    fed.replied = true;
  }
  // Redis sends nothing unasked: bytes past the last pending reply can
  // only be a fault, and could grow without end with no call to time out.
  if (pending_.empty() && !reader_.idle()) {
    fed.fault = PipelineFault{CallError::kBadReply, "bytes that no command asked for"};
  }
  return fed;
}

std::optional<PipelineFault> RedisPipeline::deliver(Reply&& reply) {
  if (pending_.empty()) {
    return PipelineFault{CallError::kBadReply, "a reply that no command asked for"};
  }
  const Pending entry = pending_.front();
  pending_.pop_front();
  ++firstSequence_;
  if (!reply.isError() && (entry.answers & replyType(reply.type)) == 0) {
    return reject(entry, std::string("a reply of the wrong type (") + typeName(reply.type) +
                             ") for its command");
  }
  switch (entry.kind) {
    case Kind::kHello:
      if (reply.isError()) {
        return PipelineFault{CallError::kRefused, "greeting refused: " + std::string(reply.text())};
      }
      break;
    case Kind::kAsking:
      break;  // the reply to the command after it tells
    case Kind::kCall:
      if (entry.call != nullptr) {
        const bool hold = (entry.confirm & replyType(reply.type)) != 0;
        entry.call->result = CallResult{true, std::move(reply), CallError::kNone};
        if (hold) {
          held_.push_back(entry.call);
        } else {
          entry.call->answer();
        }
      }
      break;
    case Kind::kConfirm: {
      std::array<char, 20> buffer;
      if (reply.isError()) {
        // The replies are not shown in step: their callers get the error.
        for (PipelineCall* call : held_) call->result.reply = reply;
      } else if (reply.text() != echoText(entry.echo, buffer)) {
        return reject(entry, "replies out of step with their commands (an ECHO came back " +
                                 std::string(reply.text().substr(0, 20)) + ")");
      }
      for (PipelineCall* call : held_) call->answer();
      held_.clear();
      break;
    }
  }
  return std::nullopt;
}

PipelineFault RedisPipeline::reject(const Pending& entry, std::string cause) {
  // The entry has left the queue already: its caller is answered here, those
  // behind it when the connection fails.
  if (entry.call != nullptr) {
    entry.call->result = CallResult{false, Reply(), CallError::kBadReply};
    entry.call->answer();
  }
  return PipelineFault{CallError::kBadReply, std::move(cause)};
}

void RedisPipeline::giveUp(PipelineCall& call) {
  // Not answered, so either its reply waits for an echo, or its entry is
  // still pending.
  if (call.sequence_ < firstSequence_) {
    std::erase(held_, &call);
  } else {
    pending_[call.sequence_ - firstSequence_].call = nullptr;
  }
  call.result = CallResult{false, Reply(), CallError::kTimeout};
}

std::optional<Clock::time_point> RedisPipeline::oldestSince() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().since;
}

void RedisPipeline::fail(CallError why) {
  reader_.reset();
  outgoing_.clear();
  unsentCommands_ = 0;
  if (outgoing_.capacity() > kKeptWriteBufferBytes) outgoing_.shrink_to_fit();
  for (PipelineCall* call : held_) {
    call->result = CallResult{false, Reply(), why};
    call->answer();
  }
  held_.clear();
  echoDue_ = false;
  for (Pending& entry : pending_) {
    if (entry.call != nullptr) {
      entry.call->result = CallResult{false, Reply(), why};
      entry.call->answer();
    }
  }
  firstSequence_ += pending_.size();
  pending_.clear();
}

}  // namespace registry
