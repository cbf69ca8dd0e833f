// The socket side of a Redis connection: resolving, connecting, the TLS
// handshake, greeting, writing what its pipeline gathered, reading replies
// into it, and the pause before the next attempt after a failure.
#include "registry/redis_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "registry/redis_tls.h"

namespace registry {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

/// Completes an awaited operation with its error code among the results, in
/// place of an exception.
constexpr auto kErrorAsResult = asio::as_tuple(asio::use_awaitable);

/// Spare waiters a connection keeps for the calls to come.
constexpr std::size_t kSpareWaiters = 256;
/// Write buffers that one burst grew past this are given back afterwards.
constexpr std::size_t kKeptWriteBufferBytes = 1u << 20;
/// One read takes up to this much: every reply of a turn's write, as a rule.
constexpr std::size_t kReadBufferBytes = 65536;

std::string millis(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

/// Why a read ended the connection.
std::string readFailure(const error_code& ec, SSL* ssl) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  return (isTlsFault(ec) ? "TLS: " : "read: ") + tlsErrorText(ec, ssl);
}

}  // namespace

struct RedisConnection::TlsStream : asio::ssl::stream<tcp::socket> {
  using asio::ssl::stream<tcp::socket>::stream;
};

RedisConnection::RedisConnection(const asio::any_io_executor& executor,
                                 std::shared_ptr<const NodeSettings> settings)
    : executor_(executor),
      settings_(std::move(settings)),
      socket_(executor),
      connectTimer_(executor),
      resolver_(executor),
      deadlineTimer_(executor) {}

RedisConnection::~RedisConnection() {
  while (waiting_ != nullptr) delete std::exchange(waiting_, waiting_->next);
}

tcp::socket& RedisConnection::socket() {
  return tls_ ? tls_->next_layer() : socket_;
}

void RedisConnection::close() noexcept {
  state_ = State::kClosed;
  ++generation_;
  error_code ignored;
  socket().close(ignored);
  connectTimer_.cancel();
  resolver_.cancel();
  deadlineTimer_.cancel();
  deadlineArmed_ = false;
  // Every call still waiting ends now, unanswered.
  pipeline_.fail(CallError::kConnection);
}

asio::awaitable<CallResult> RedisConnection::call(Command command, Clock::time_point deadline,
                                                  bool asking) {
  if (state_ == State::kClosed) co_return CallResult{};
  if (state_ == State::kDown) {
    if (Clock::now() < retryAt_) co_return CallResult{};
    startConnecting();
  }

  Waiter& waiter = takeWaiter();
  waiter.deadline = deadline;
  pipeline_.add(command, waiter, deadline - settings_->timeout, asking);
  const std::uint64_t generation = generation_;
  armDeadline(deadline);
  if (state_ == State::kReady) scheduleFlush();

  // Answered already when a write failed at once.
  if (!waiter.answered) co_await waiter.parked.wait();
  CallResult result = std::move(waiter.result);
  returnWaiter(waiter);
  if (result.answered && !result.reply.isError() && command.check != nullptr) {
    if (const char* why = command.check(result.reply, command.checkWith)) {
      // The pipeline is out of step: every reply after this one may belong
      // to another command. Unless a failure since has made a new connection.
      if (generation == generation_) fail(CallError::kBadReply, why);
      result = CallResult{false, Reply(), CallError::kBadReply};
    }
  }
  co_return result;
}

void RedisConnection::armDeadline(Clock::time_point deadline) {
  if (deadlineArmed_ && deadlineAt_ <= deadline) return;
  deadlineArmed_ = true;
  deadlineAt_ = deadline;
  deadlineTimer_.expires_at(deadline);
  deadlineTimer_.async_wait([this, round = ++deadlineRound_](error_code ec) {
    // Cancelled (the connection may be gone), or replaced by an earlier one.
    if (ec || round != deadlineRound_) return;
    deadlineArmed_ = false;
    endOverdueCalls();
  });
}

void RedisConnection::endOverdueCalls() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (Waiter* waiter = waiting_; waiter != nullptr; waiter = waiter->next) {
    if (waiter->answered) continue;
    if (waiter->deadline <= now) {
      pipeline_.giveUp(*waiter);
      waiter->answer();
    } else if (!next || waiter->deadline < *next) {
      next = waiter->deadline;
    }
  }
  // The oldest command's caller has waited a whole timeout: the server is
  // not answering. Commands behind it would wait as long; start afresh.
  const std::optional<Clock::time_point> oldest = pipeline_.oldestSince();
  if (oldest && now - *oldest >= settings_->timeout) {
    fail(CallError::kTimeout, "no reply within " + millis(settings_->timeout));
    return;
  }
  if (next) armDeadline(*next);
}

RedisConnection::Waiter& RedisConnection::takeWaiter() {
  std::unique_ptr<Waiter> waiter;
  if (spareWaiters_.empty()) {
    waiter = std::make_unique<Waiter>(*this);
  } else {
    waiter = std::move(spareWaiters_.back());
    spareWaiters_.pop_back();
  }
  waiter->next = waiting_;
  if (waiting_ != nullptr) waiting_->previous = waiter.get();
  waiting_ = waiter.release();
  return *waiting_;
}

void RedisConnection::returnWaiter(Waiter& waiter) {
  (waiter.previous != nullptr ? waiter.previous->next : waiting_) = waiter.next;
  if (waiter.next != nullptr) waiter.next->previous = waiter.previous;
  std::unique_ptr<Waiter> owned(&waiter);
  if (spareWaiters_.size() >= kSpareWaiters) return;
  owned->previous = owned->next = nullptr;
  owned->answered = false;
  owned->result = CallResult{};
  spareWaiters_.push_back(std::move(owned));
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
      fail(CallError::kConnection, "connect: no answer within " + millis(settings_->timeout));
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
      fail(CallError::kConnection,
           "resolve " + settings.address.host + ": the last attempt has not ended yet");
      co_return;
    }
    resolving_ = true;
    auto [resolveError, results] = co_await resolver_.async_resolve(
        settings.address.host, std::to_string(settings.address.port), kErrorAsResult);
    resolving_ = false;
    if (generation != generation_) co_return;
    if (resolveError) {
      fail(CallError::kConnection,
           "resolve " + settings.address.host + ": " + resolveError.message());
      co_return;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  // A TLS connection's stream, held here until the connection is made or
  // given up, whatever becomes of tls_ meanwhile.
  std::shared_ptr<TlsStream> tls;
  if (settings.tls) {
    tls = std::make_shared<TlsStream>(executor_, *settings.tls);
    tls_ = tls;
    if (!expectServer(tls->native_handle(), settings.address.host)) {
      fail(CallError::kTls, "TLS: OpenSSL takes no \"" + settings.address.host + "\" to check");
      co_return;
    }
  }
  tcp::socket& socket = tls ? tls->next_layer() : socket_;
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, kErrorAsResult);
  if (generation != generation_) co_return;
  if (connectError) {
    fail(CallError::kConnection, "connect: " + connectError.message());
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Writes are tried at once, and wait for room only when the kernel has none.
  if (!tls) socket.non_blocking(true, ec);
  if (tls) {
    // Within the connect's timeout: the timer still runs.
    auto [handshakeError] =
        co_await tls->async_handshake(asio::ssl::stream_base::client, kErrorAsResult);
    if (generation != generation_) co_return;
    if (handshakeError) {
      fail(isTlsFault(handshakeError) ? CallError::kTls : CallError::kConnection,
           "TLS handshake failed: " + tlsErrorText(handshakeError, tls->native_handle()));
      co_return;
    }
  }
  connectTimer_.cancel();

  // The greeting goes before every command queued while connecting.
  pipeline_.greet(settings.user, settings.password, settings.db, Clock::now());
  state_ = State::kReady;
  if (tls) {
    asio::co_spawn(executor_, readReplies(*tls, tls, generation), asio::detached);
  } else {
    asio::co_spawn(executor_, readReplies(socket_, nullptr, generation), asio::detached);
  }
  flush();
}

template <class Stream>
asio::awaitable<void> RedisConnection::readReplies(Stream& stream, std::shared_ptr<TlsStream> tls,
                                                   std::uint64_t generation) {
  if (!readBuffer_) readBuffer_ = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  for (;;) {
    // A read that takes less than the buffer leaves the socket drained: the
    // next one waits for the socket to be readable, without a read that
    // would find nothing.
    auto [ec, size] = co_await stream.async_read_some(
        asio::buffer(readBuffer_.get(), kReadBufferBytes), kErrorAsResult);
    if (generation != generation_) co_return;
    if (ec) {
      fail(isTlsFault(ec) ? CallError::kTls : CallError::kConnection,
           readFailure(ec, tls ? tls->native_handle() : nullptr));
      co_return;
    }
    RedisPipeline::Fed fed = pipeline_.feed(readBuffer_.get(), size);
    if (fed.replied) backoff_.reset();
    if (fed.fault) {
      fail(fed.fault->why, std::move(fed.fault->cause));
      co_return;
    }
  }
}

void RedisConnection::scheduleFlush() {
  if (writing_) return;  // the write's end sends what has gathered since
  // Enough for one write: send it now, so that the server works on it while
  // the loop turns the next requests into commands.
  if (pipeline_.writeFull()) {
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
  if (state_ != State::kReady || writing_ || !pipeline_.hasOutgoing()) return;
  pipeline_.takeWrite(sending_);
  if (!tls_) {
    // At once, in one send: the kernel takes all of it as a rule, and the
    // rest, if any, goes out when the socket has room.
    error_code ec;
    const std::size_t sent = socket_.send(asio::buffer(sending_), 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      written(ec, nullptr);
      return;
    }
    if (!ec && sent == sending_.size()) {
      written(ec, nullptr);
      return;
    }
    sending_.erase(0, ec ? 0 : sent);
  }
  writing_ = true;
  // `tls` keeps a TLS stream until its write ends.
  auto done = [this, generation = generation_, tls = tls_](error_code ec, std::size_t) {
    writing_ = false;
    if (generation != generation_) ec = {};  // the failure was told already
    written(ec, tls);
  };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(sending_), std::move(done));
  } else {
    asio::async_write(socket_, asio::buffer(sending_), std::move(done));
  }
}

void RedisConnection::written(const error_code& ec, const std::shared_ptr<TlsStream>& tls) {
  sending_.clear();
  if (sending_.capacity() > kKeptWriteBufferBytes) sending_.shrink_to_fit();
  if (ec) {
    fail(isTlsFault(ec) ? CallError::kTls : CallError::kConnection,
         "write: " + tlsErrorText(ec, tls ? tls->native_handle() : nullptr));
    return;
  }
  // What gathered meanwhile, or what a new connection queued while the old
  // write ended.
  if (pipeline_.hasOutgoing()) scheduleFlush();
}

void RedisConnection::fail(CallError why, std::string cause) {
  if (state_ == State::kClosed || state_ == State::kDown) return;
  ++generation_;
  state_ = State::kDown;
  if (why == CallError::kBadReply && settings_->log) {
    settings_->log(nodeText(settings_->address) + ": " + cause +
                   "; the connection is dropped and made again");
  }
  lastError_ = std::move(cause);
  retryAt_ = Clock::now() + backoff_.pause();
  backoff_.fail();
  error_code ignored;
  socket().close(ignored);
  connectTimer_.cancel();
  resolver_.cancel();
  pipeline_.fail(why);
}

}  // namespace registry
