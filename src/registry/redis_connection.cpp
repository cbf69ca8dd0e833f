#include "registry/redis_connection.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <utility>

#include "registry/redis_command.h"

namespace registry {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

/// A write goes out as soon as this many commands or bytes have gathered;
/// fewer wait for the loop to finish what it is doing.
constexpr std::size_t kCommandsPerWrite = 16;
constexpr std::size_t kBytesPerWrite = 65536;
/// Spare waiters a connection keeps for the calls to come.
constexpr std::size_t kSpareWaiters = 256;
/// Write buffers that one burst grew past this are given back afterwards.
constexpr std::size_t kKeptWriteBufferBytes = 1u << 20;

std::string millis(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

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

RedisConnection::RedisConnection(const asio::any_io_executor& executor,
                                 std::shared_ptr<const NodeSettings> settings)
    : executor_(executor),
      settings_(std::move(settings)),
      socket_(executor),
      connectTimer_(executor),
      resolver_(executor),
      pending_(64) {}

RedisConnection::~RedisConnection() = default;

void RedisConnection::close() noexcept {
  state_ = State::kClosed;
  ++generation_;
  error_code ignored;
  socket_.close(ignored);
  connectTimer_.cancel();
  resolver_.cancel();
}

asio::awaitable<CallResult> RedisConnection::call(Command command, Clock::time_point deadline,
                                                  bool asking) {
  const Clock::time_point now = Clock::now();
  if (state_ == State::kClosed) co_return CallResult{};
  if (state_ == State::kDown) {
    if (now < retryAt_) co_return CallResult{};
    startConnecting();
  }

  std::unique_ptr<Waiter> waiter = takeWaiter();
  // Room first, then the bytes, then the entries: nothing that can fail comes
  // between the bytes and their entries.
  const std::size_t entries = asking ? 2 : 1;
  if (pending_.reserve() < entries) pending_.set_capacity(pending_.capacity() * 2 + entries);
  const std::size_t mark = outgoing_.size();
  static constexpr std::string_view kAsking[] = {"ASKING"};
  if ((asking && !appendCommand(outgoing_, kAsking)) || !appendCommand(outgoing_, command.args)) {
    outgoing_.resize(mark);
    returnWaiter(std::move(waiter));
    co_return CallResult{};
  }
  const Clock::time_point since = deadline - settings_->timeout;
  if (asking) pending_.push_back(Pending{nullptr, since, 0, kStatusOnly, 0, Kind::kAsking});
  waiter->sequence = firstSequence_ + pending_.size();
  pending_.push_back(
      Pending{waiter.get(), since, 0, command.answers, command.confirm, Kind::kCall});
  ++unsentCommands_;
  if (command.confirm != 0) echoDue_ = true;
  const std::uint64_t generation = generation_;
  if (state_ == State::kReady) scheduleFlush();

  if (!co_await waiter->wakeup.wait(deadline)) giveUp(*waiter);
  CallResult result = std::move(waiter->result);
  returnWaiter(std::move(waiter));
  if (result.answered && !result.reply.isError() && command.check != nullptr) {
    if (const char* why = command.check(result.reply, command.checkWith)) {
      // The pipeline is out of step: every reply after this one may belong
      // to another command. Unless a failure since has made a new connection.
      if (generation == generation_) fail(Failure::kBadReply, why);
      result = CallResult{false, Reply(), Failure::kBadReply};
    }
  }
  co_return result;
}

void RedisConnection::giveUp(Waiter& waiter) {
  // Not woken, so either its reply waits for an echo, or its entry is still
  // pending: the reply, when it comes, is read and dropped, and the replies
  // after it keep their order.
  if (waiter.sequence < firstSequence_) {
    std::erase(held_, &waiter);
  } else {
    pending_[waiter.sequence - firstSequence_].waiter = nullptr;
  }
  waiter.result = CallResult{false, Reply(), Failure::kTimeout};
  // The oldest command's caller has waited a whole timeout: the server is
  // not answering. Commands behind it would wait as long; start afresh.
  if (!pending_.empty() && Clock::now() - pending_.front().since >= settings_->timeout) {
    fail(Failure::kTimeout, "no reply within " + millis(settings_->timeout));
  }
}

std::unique_ptr<RedisConnection::Waiter> RedisConnection::takeWaiter() {
  if (spareWaiters_.empty()) return std::make_unique<Waiter>(executor_);
  std::unique_ptr<Waiter> waiter = std::move(spareWaiters_.back());
  spareWaiters_.pop_back();
  return waiter;
}

void RedisConnection::returnWaiter(std::unique_ptr<Waiter> waiter) {
  if (spareWaiters_.size() >= kSpareWaiters) return;
  waiter->wakeup.reset();
  waiter->result = CallResult{};
  spareWaiters_.push_back(std::move(waiter));
}

void RedisConnection::startConnecting() {
  state_ = State::kConnecting;
  asio::co_spawn(executor_, connect(generation_), asio::detached);
}

asio::awaitable<void> RedisConnection::connect(std::uint64_t generation) {
  const NodeSettings& settings = *settings_;
  connectTimer_.expires_after(settings.timeout);
  connectTimer_.async_wait([this, generation](error_code ec) {
    if (!ec && generation == generation_ && state_ == State::kConnecting) {
      resolver_.cancel();
      fail(Failure::kConnection, "connect: no answer within " + millis(settings_->timeout));
    }
  });

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(settings.address.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, settings.address.port);
  } else {
    // A resolver that hangs holds its thread until it answers: while one
    // resolve runs, given up or not, no other starts.
    if (resolving_) {
      fail(Failure::kConnection,
           "resolve " + settings.address.host + ": the last attempt has not ended yet");
      co_return;
    }
    resolving_ = true;
    auto [resolveError, results] = co_await resolver_.async_resolve(
        settings.address.host, std::to_string(settings.address.port), kNoThrow);
    resolving_ = false;
    if (generation != generation_) co_return;
    if (resolveError) {
      fail(Failure::kConnection,
           "resolve " + settings.address.host + ": " + resolveError.message());
      co_return;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  auto [connectError, endpoint] = co_await asio::async_connect(socket_, endpoints, kNoThrow);
  if (generation != generation_) co_return;
  if (connectError) {
    fail(Failure::kConnection, "connect: " + connectError.message());
    co_return;
  }
  connectTimer_.cancel();
  socket_.set_option(tcp::no_delay(true), ec);

  // The greeting goes before every command queued while connecting.
  std::string hello;
  std::size_t greetings = 0;
  if (settings.password) {
    const std::string_view withUser[] = {"AUTH", settings.user, *settings.password};
    const std::string_view alone[] = {"AUTH", *settings.password};
    if (!settings.user.empty() ? appendCommand(hello, withUser) : appendCommand(hello, alone)) {
      ++greetings;
    }
  }
  if (settings.db != 0) {
    const std::string db = std::to_string(settings.db);
    const std::string_view select[] = {"SELECT", db};
    if (appendCommand(hello, select)) ++greetings;
  }
  if (pending_.reserve() < greetings) pending_.set_capacity(pending_.capacity() + greetings);
  const Clock::time_point since = pending_.empty() ? Clock::now() : pending_.front().since;
  for (std::size_t i = 0; i < greetings; ++i) {
    pending_.push_front(Pending{nullptr, since, 0, kStatusOnly, 0, Kind::kHello});
    --firstSequence_;
  }
  outgoing_.insert(0, hello);
  state_ = State::kReady;
  asio::co_spawn(executor_, readReplies(generation), asio::detached);
  flush();
}

asio::awaitable<void> RedisConnection::readReplies(std::uint64_t generation) {
  for (;;) {
    auto [ec, size] = co_await socket_.async_read_some(asio::buffer(readBuffer_), kNoThrow);
    if (generation != generation_) co_return;
    if (ec) {
      fail(Failure::kConnection, ec == asio::error::eof
                                     ? std::string("connection closed by the server")
                                     : "read: " + ec.message());
      co_return;
    }
    if (!reader_.feed(readBuffer_.data(), size)) {
      fail(Failure::kBadReply, "unreadable reply: " + reader_.error());
      co_return;
    }
    for (;;) {
      Reply reply;
      const ReplyReader::Result result = reader_.next(reply);
      if (result == ReplyReader::Result::kNeedMore) break;
      if (result == ReplyReader::Result::kError) {
        fail(Failure::kBadReply, "unreadable reply: " + reader_.error());
        co_return;
      }
      if (!deliver(std::move(reply))) co_return;
    }
    // Redis sends nothing unasked: bytes past the last pending reply can
    // only be a fault, and could grow without end with no call to time out.
    if (pending_.empty() && !reader_.idle()) {
      fail(Failure::kBadReply, "bytes that no command asked for");
      co_return;
    }
  }
}

bool RedisConnection::deliver(Reply&& reply) {
  if (pending_.empty()) {
    fail(Failure::kBadReply, "a reply that no command asked for");
    return false;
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
        fail(Failure::kRefused, "greeting refused: " + std::string(reply.text()));
        return false;
      }
      break;
    case Kind::kAsking:
      break;  // the reply to the command after it tells
    case Kind::kCall:
      if (entry.waiter != nullptr) {
        const bool hold = (entry.confirm & replyType(reply.type)) != 0;
        entry.waiter->result = CallResult{true, std::move(reply), Failure::kNone};
        if (hold) {
          held_.push_back(entry.waiter);
        } else {
          entry.waiter->wakeup.wake();
        }
      }
      break;
    case Kind::kConfirm: {
      std::array<char, 20> buffer;
      if (reply.isError()) {
        // The replies are not shown in step: their callers get the error.
        for (Waiter* waiter : held_) waiter->result.reply = reply;
      } else if (reply.text() != echoText(entry.echo, buffer)) {
        return reject(entry, "replies out of step with their commands (an ECHO came back " +
                                 std::string(reply.text().substr(0, 20)) + ")");
      }
      for (Waiter* waiter : held_) waiter->wakeup.wake();
      held_.clear();
      break;
    }
  }
  retryDelay_ = std::chrono::milliseconds(0);
  return true;
}

bool RedisConnection::reject(const Pending& entry, std::string cause) {
  // The entry has left the queue already: its caller is answered here, those
  // behind it by the failure.
  if (entry.waiter != nullptr) {
    entry.waiter->result = CallResult{false, Reply(), Failure::kBadReply};
    entry.waiter->wakeup.wake();
  }
  fail(Failure::kBadReply, std::move(cause));
  return false;
}

void RedisConnection::scheduleFlush() {
  if (writing_) return;  // the write's end sends what has gathered since
  // Enough for one write: send it now, so that the server works on it while
  // the loop turns the next requests into commands.
  if (unsentCommands_ >= kCommandsPerWrite || outgoing_.size() >= kBytesPerWrite) {
    flush();
    return;
  }
  if (flushScheduled_) return;
  flushScheduled_ = true;
  // Posted, so that every coroutine the loop runs before it adds its command
  // to the same write.
  asio::post(executor_, [this] {
    flushScheduled_ = false;
    flush();
  });
}

void RedisConnection::flush() {
  if (state_ != State::kReady || writing_ || outgoing_.empty()) return;
  if (echoDue_) {
    std::array<char, 20> buffer;
    const std::string_view echo[] = {"ECHO", echoText(nextEcho_, buffer)};
    if (pending_.full()) pending_.set_capacity(pending_.capacity() * 2);
    if (appendCommand(outgoing_, echo)) {
      pending_.push_back(
          Pending{nullptr, pending_.back().since, nextEcho_, kStringOnly, 0, Kind::kConfirm});
      ++nextEcho_;
      echoDue_ = false;
    }
  }
  std::swap(outgoing_, sending_);
  unsentCommands_ = 0;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(sending_),
                    [this, generation = generation_](error_code ec, std::size_t) {
                      writing_ = false;
                      sending_.clear();
                      if (sending_.capacity() > kKeptWriteBufferBytes) sending_.shrink_to_fit();
                      if (generation == generation_ && ec) {
                        fail(Failure::kConnection, "write: " + ec.message());
                        return;
                      }
                      // A new connection may have queued bytes while the old write ended.
                      flush();
                    });
}

void RedisConnection::fail(Failure why, std::string cause) {
  if (state_ == State::kClosed || state_ == State::kDown) return;
  ++generation_;
  state_ = State::kDown;
  if (why == Failure::kBadReply && settings_->log) {
    settings_->log(nodeText(settings_->address) + ": " + cause +
                   "; the connection is dropped and made again");
  }
  lastError_ = std::move(cause);
  retryAt_ = Clock::now() + retryDelay_;
  retryDelay_ = retryDelay_.count() == 0 ? kReconnectFirstDelay
                                         : std::min(retryDelay_ * 2, kReconnectMaxDelay);
  error_code ignored;
  socket_.close(ignored);
  connectTimer_.cancel();
  resolver_.cancel();
  reader_.reset();
  outgoing_.clear();
  unsentCommands_ = 0;
  if (outgoing_.capacity() > kKeptWriteBufferBytes) outgoing_.shrink_to_fit();
  for (Waiter* waiter : held_) {
    waiter->result = CallResult{false, Reply(), why};
    waiter->wakeup.wake();
  }
  held_.clear();
  echoDue_ = false;
  for (Pending& entry : pending_) {
    if (entry.waiter != nullptr) {
      entry.waiter->result = CallResult{false, Reply(), why};
      entry.waiter->wakeup.wake();
    }
  }
  firstSequence_ += pending_.size();
  pending_.clear();
}

}  // namespace registry
