#include "http/connection.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "http/ascii.h"
#include "http/clock.h"
#include "http/limits.h"
#include "http/log.h"
#include "http/reply.h"
#include "http/send.h"
#include "http/target.h"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::deferred);

/// The body grew past the largest body a handler is given.
struct BodyTooLarge : std::exception {};
/// The peer went away, or timed out, while the body was being read.
struct BodyReadFailed : std::exception {};
/// The body's framing cannot be parsed (a bad chunk size, a chunk-size line
/// or trailer past its limit).
struct BodyMalformed : std::exception {};

/// The read buffer of a connection, counted on the connection's account.
using ReadBuffer = boost::beast::basic_flat_buffer<Counted<char>>;

}  // namespace

/// Beast's request parser, storing what it parses straight into a Request.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(boost::none);
  }

  int hostCount = 0;
  /// Whether the head has an Expect field: most have none, and then need no
  /// look for it.
  bool hasExpect = false;
  /// While discarding, body bytes are counted, not kept.
  bool discarding = false;
  std::size_t discarded = 0;
  /// What the head left of its limit, for the trailer.
  std::size_t trailerLimit = kMaxHeadBytes;

 private:
  using text = boost::beast::string_view;

  void on_request_impl(bhttp::verb, text method, text target, int version, error_code&) override {
    request_.setRequestLine(method, target, version);
  }
  void on_response_impl(int, text, int, error_code&) override {}

  void on_field_impl(bhttp::field name, text nameText, text value, error_code& ec) override {
    // Fields of a trailer are not the head's: they are checked, not kept.
    if (is_header_done()) {
      const std::size_t line = nameText.size() + value.size() + 4;  // ": " and CRLF at least
      trailerLimit = line < trailerLimit ? trailerLimit - line : 0;
      if (trailerLimit == 0) ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::host) ++hostCount;
    if (name == bhttp::field::expect) hasExpect = true;
    if (name == bhttp::field::transfer_encoding && !equalsIgnoreCase(value, "chunked")) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    request_.addHeader(nameText, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(text body, error_code& ec) override {
    if (discarding) {
      discarded += body.size();
      if (discarded >= kMaxDiscardBytes) ec = bhttp::error::body_limit;
      return body.size();
    }
    CountedBytes& kept = request_.bodyBuffer();
    const std::size_t needed = kept.size() + body.size();
    if (needed > kMaxBodyBytes) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (needed > kept.capacity()) {
      // Grown by doubling, but never past what the body can still bring.
      const auto announced = content_length();
      const std::size_t most = announced ? static_cast<std::size_t>(*announced) : kMaxBodyBytes;
      kept.reserve(std::max(needed, std::min(2 * kept.capacity(), most)));
    }
    kept.append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, text extensions, error_code& ec) override {
    if (extensions.size() > kMaxChunkLineBytes) ec = bhttp::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, text body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
};

/// What one request in progress needs: its head and body, its reply and the
/// storage to frame it, all counted on its own account. Pooled per loop
/// between requests, so that an idle connection holds none of it and a busy
/// loop allocates none of it.
struct Exchange {
  Account account;  // first: outlives the storage counted on it
  Request request{&account};
  ResponseWriter writer{&account};
  std::optional<RequestParser> parser;
  CountedBytes head{Counted<char>(&account)};
  std::vector<ResponseWriter::Field> scratch;

  Exchange() { reset(); }

  /// Empties it for the next request, giving back what a large one grew:
  /// every buffer larger than `keep`.
  void reset(std::size_t keep = kKeptBufferBytes) {
    parser.reset();
    request.clear(keep);
    writer.clear(keep);
    if (head.capacity() > keep) CountedBytes(head.get_allocator()).swap(head);
    head.clear();
    parser.emplace(request);
  }

  std::size_t heldBytes() const {
    return sizeof(Exchange) + account.held() + scratch.capacity() * sizeof(ResponseWriter::Field);
  }
};

namespace {

std::string peerName(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(peer.port());
}

// Beast answers bad_version both for a well-formed version it does not speak
// ("HTTP/2.0") and for bytes that are no version where one must stand ("GET
// /a b HTTP/1.1"). Having read the method and the target, each up to its
// space, it looked for the version right after the second space: the line
// names another version when "HTTP/" digit "." digit stands there and ends it.
bool namesOtherVersion(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view v = line.substr(second + 1, 10);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 10 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) &&
         v.substr(8) == "\r\n";
}

void noteBudgetReached(ByteBudget& budget) {
  if (budget.noteExhausted()) {
    logLine("http: client bytes budget of " + std::to_string(budget.limit()) +
            " bytes reached: reading waits, requests that need more get 503");
  }
}

}  // namespace

/// One client connection: its socket, read buffer and the request and reply
/// it is working on, kept from one request to the next to save allocations.
class Connection final : public BodySource, public PeerSource {
 public:
  Connection(tcp::socket socket, const Handler& handler, ConnectionList& list, Timeouts timeouts)
      : socket_(std::move(socket)), handler_(handler), list_(list), timeouts_(timeouts) {
    admitted_ =
        list_.budget() == nullptr || account_.open(*list_.budget(), kConnectionAllowanceBytes);
    list_.add(this);
    if (Observer* o = list_.observer()) o->connectionOpened();
  }
  ~Connection() override {
    if (exchange_) list_.releaseExchange(std::move(exchange_));
    list_.remove(this);
    if (Observer* o = list_.observer()) o->connectionClosed();
  }

  asio::awaitable<void> run();

  /// Closes the socket if its deadline has passed; pending operations then fail.
  void closeIfExpired(std::int64_t now) {
    if (deadline_ < now) close();
  }
  /// Closes the socket if the connection waits for a request and none has
  /// begun to arrive.
  void closeIfIdle() {
    if (idle_ && !requestArriving()) close();
  }
  void close() {
    if (socket_.is_open()) {
      error_code ignored;
      socket_.close(ignored);
    }
  }

  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  enum class Outcome { kReply, kReplyAndClose, kCloseQuietly };
  enum class Handled { kReply, kOverloaded, kClose };
  enum class Read { kData, kClosed, kOverloaded };

  asio::awaitable<void> readRest() override;
  asio::awaitable<bool> awaitRequest();
  asio::awaitable<bool> readOnceBudgetAllows();
  asio::awaitable<bool> waitForExchange();
  int refusal();
  void prepareBody();
  asio::awaitable<Handled> runHandler();
  asio::awaitable<Read> readMore();
  template <class Grow>
  asio::awaitable<bool> growWithBudget(Grow grow);
  std::size_t headRoomWanted() const;
  std::size_t bodyRoomWanted() const;
  asio::awaitable<bool> pauseForBudget();
  asio::awaitable<Outcome> readHead();
  asio::awaitable<void> parseUntilDone();
  bool framingTooLong() const;
  asio::awaitable<bool> discardRest();
  bool discardBuffered();
  error_code putBuffered();
  asio::awaitable<void> sendReply(const RequestTraits& traits, bool& keepAlive);
  asio::awaitable<error_code> sendStreamed(bool chunked);
  asio::awaitable<void> lingerAndClose();
  void prepareErrorReply(int status);
  void prepareOverloadReply();
  void addRefusalHeaders();

  void setDeadline(int seconds) { deadline_ = monotonicSeconds() + seconds; }
  /// Whether bytes of a request wait in the socket, unread.
  bool requestArriving() {
    error_code ec;
    return socket_.is_open() && socket_.available(ec) > 0 && !ec;
  }
  void ended(Observer::Answer answer);
  asio::ip::address peerAddress() override {
    if (!peerKnown_) {
      error_code ec;
      peer_ = socket_.remote_endpoint(ec).address();
      peerKnown_ = !ec;
    }
    return peer_;
  }
  Request& request() { return exchange_->request; }
  const Request& request() const { return exchange_->request; }
  ResponseWriter& writer() { return exchange_->writer; }
  RequestParser& parser() { return *exchange_->parser; }

  tcp::socket socket_;
  const Handler& handler_;
  ConnectionList& list_;
  const Timeouts timeouts_;
  std::int64_t deadline_ = 0;
  Account account_;  // before the buffer counted on it
  ReadBuffer buffer_{Counted<char>(&account_)};
  std::unique_ptr<Exchange> exchange_;  // while a request is in progress
  std::size_t headBytes_ = 0;           // of the request in progress, as parsed
  bool admitted_ = false;
  bool continuePending_ = false;
  bool bodyCutOff_ = false;      // the peer went away or timed out inside the body
  bool readToEnd_ = false;       // the last request answered was read whole, and nothing after it
  bool idle_ = false;            // waiting for the first bytes of a request
  bool replied_ = false;         // the reply to the request in progress went out
  bool serverAnswered_ = false;  // the reply in progress is the server's own
  std::chrono::steady_clock::time_point started_;  // of the request, when observed
  asio::ip::address peer_;                         // once peerAddress() has read it
  bool peerKnown_ = false;
};

void ConnectionList::add(Connection* c) {
  c->next = head_;
  c->prev = nullptr;
  if (head_ != nullptr) head_->prev = c;
  head_ = c;
  size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ConnectionList::remove(Connection* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (head_ == c) head_ = c->next;
  size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

ConnectionList::ConnectionList(ByteBudget* budget, const OverloadReply* overload,
                               Observer* observer, const RefusalHeaders* refusalHeaders)
    : budget_(budget),
      overload_(overload),
      observer_(observer),
      refusalHeaders_(refusalHeaders != nullptr && *refusalHeaders ? refusalHeaders : nullptr) {
  static const OverloadReply kDefaultOverload;
  if (overload_ == nullptr) overload_ = &kDefaultOverload;
}

ConnectionList::~ConnectionList() = default;

std::unique_ptr<Exchange> ConnectionList::acquireExchange() {
  if (spare_.empty()) {
    auto exchange = std::make_unique<Exchange>();
    if (budget_ != nullptr && !exchange->account.open(*budget_, kExchangeAllowanceBytes)) {
      return nullptr;
    }
    return exchange;
  }
  std::unique_ptr<Exchange> exchange = std::move(spare_.back());
  spare_.pop_back();
  return exchange;
}

void ConnectionList::releaseExchange(std::unique_ptr<Exchange> exchange) {
  if (spare_.size() >= kSpareExchanges) return;
  // Emptied now, not when next used: a spare must not keep a large request's
  // bytes while it waits.
  exchange->reset();
  // Buffers that each stayed small may still hold too much together.
  if (exchange->heldBytes() > kMaxSpareExchangeBytes) exchange->reset(0);
  if (exchange->heldBytes() <= kMaxSpareExchangeBytes) spare_.push_back(std::move(exchange));
}

std::size_t ConnectionList::spareBytes() const {
  std::size_t total = 0;
  for (const auto& exchange : spare_) total += exchange->heldBytes();
  return total;
}

void ConnectionList::endTurnAfter(int passes) {
  // A post is queued behind what the loop has to do now, its next look at
  // its sockets included, and runs before what that look found; posting
  // again from there waits for that too, and for the look after it.
  asio::post(turnEnd_->get_executor(), [this, passes] {
    if (passes > 1) {
      endTurnAfter(passes - 1);
      return;
    }
    turnEndPosted_ = false;
    turnEnd_->cancel();
  });
}

asio::awaitable<void> ConnectionList::afterThisTurn() {
  if (!turnEndPosted_) {
    turnEndPosted_ = true;
    endTurnAfter(kDeferredReadPasses);
  }
  co_await turnEnd_->async_wait(asio::as_tuple(asio::deferred));
}

void ConnectionList::closeExpired(std::int64_t now) {
  for (Connection* c = head_; c != nullptr; c = c->next) c->closeIfExpired(now);
}

void ConnectionList::drain() {
  draining_ = true;
  for (Connection* c = head_; c != nullptr; c = c->next) c->closeIfIdle();
}

void ConnectionList::closeAll() {
  for (Connection* c = head_; c != nullptr; c = c->next) c->close();
}

// Waits a moment for the budget to free up; false when the connection has
// been closed meanwhile (its deadline passed) or the peer has reset it. A
// peer that only stopped sending may still wait for the reply to what it
// sent, which lies unread in the socket: it keeps its connection.
asio::awaitable<bool> Connection::pauseForBudget() {
  if (list_.budget() != nullptr) noteBudgetReached(*list_.budget());
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(std::chrono::milliseconds(kBudgetRetryMs));
  co_await timer.async_wait(kNoThrow);
  if (!socket_.is_open()) co_return false;
  pollfd p{socket_.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
    error_code ignored;
    socket_.close(ignored);
    co_return false;
  }
  co_return true;
}

// Reads more bytes into the buffer. A buffer that the budget cannot let grow
// reads nothing until it can, the client's bytes waiting in the network;
// kOverloaded when it never could, whatever others give back.
asio::awaitable<Connection::Read> Connection::readMore() {
  const std::size_t want = buffer_.size() < kSmallReadBytes ? kSmallReadBytes : kLargeReadBytes;
  for (;;) {
    bool spent = false;
    try {
      const auto space = buffer_.prepare(want);
      auto [ec, n] = co_await socket_.async_read_some(space, kNoThrow);
      if (ec) co_return Read::kClosed;
      buffer_.commit(n);
      co_return Read::kData;
    } catch (const BudgetExhausted& e) {
      if (e.hopeless) co_return Read::kOverloaded;
      spent = true;
    }
    if (spent && !co_await pauseForBudget()) co_return Read::kClosed;
  }
}

// Runs `grow`, which makes a buffer larger, waiting while the budget cannot
// cover it; false when it never could, or the connection went meanwhile.
template <class Grow>
asio::awaitable<bool> Connection::growWithBudget(Grow grow) {
  for (;;) {
    try {
      grow();
      co_return true;
    } catch (const BudgetExhausted& e) {
      if (e.hopeless) co_return false;
    }
    if (!co_await pauseForBudget()) co_return false;
  }
}

// The head text that the buffer may hold and the request has no room for
// yet; 0, for ordinary requests, when the room is there.
std::size_t Connection::headRoomWanted() const {
  const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  std::size_t pending = std::min(data.size(), kMaxHeadBytes - std::min(headBytes_, kMaxHeadBytes));
  if (pending <= request().headRoom()) return 0;
  // A small buffer is taken whole, a body with it: the room stays for the
  // requests to come. Of a large one, no more than up to the head's end.
  if (pending <= kKeptBufferBytes) return pending;
  const std::size_t end = data.substr(0, pending).find("\r\n\r\n");
  if (end != std::string_view::npos) pending = end + 4;
  return pending <= request().headRoom() ? 0 : pending;
}

// The body bytes that the buffer may hold and the request has no room for yet.
std::size_t Connection::bodyRoomWanted() const {
  const auto remaining = exchange_->parser->content_length_remaining();
  const std::size_t incoming =
      remaining ? std::min<std::size_t>(buffer_.size(), *remaining) : buffer_.size();
  return incoming <= exchange_->request.bodyRoom() ? 0 : incoming;
}

// Reads and parses the request line and header fields.
asio::awaitable<Connection::Outcome> Connection::readHead() {
  setDeadline(timeouts_.requestSeconds);
  // The parser applies its limit to what it has not consumed yet; lines it
  // took from earlier reads count against the head's limit too.
  headBytes_ = 0;
  for (;;) {
    if (buffer_.size() > 0) {
      // Room for the text the parser may copy, made before it copies any:
      // until then the connection can wait for the budget.
      if (const std::size_t wanted = headRoomWanted();
          wanted != 0 && !co_await growWithBudget([&] { request().reserveHead(wanted); })) {
        if (!socket_.is_open()) co_return Outcome::kCloseQuietly;
        prepareOverloadReply();
        co_return Outcome::kReplyAndClose;
      }
      error_code ec;
      parser().header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - headBytes_));
      std::size_t used = 0;
      try {
        used = parser().put(buffer_.data(), ec);
      } catch (const BudgetExhausted&) {
        // The head's fields cannot be kept: the request is refused whole.
        prepareOverloadReply();
        co_return Outcome::kReplyAndClose;
      }
      buffer_.consume(used);
      headBytes_ += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec == bhttp::error::header_limit) {
        prepareErrorReply(431);
        co_return Outcome::kReplyAndClose;
      } else if (ec == bhttp::error::bad_version &&
                 namesOtherVersion(
                     {static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
        prepareErrorReply(505);
        co_return Outcome::kReplyAndClose;
      } else if (ec) {
        prepareErrorReply(400);
        co_return Outcome::kReplyAndClose;
      }
      if (parser().is_header_done()) {
        parser().trailerLimit = kMaxHeadBytes - std::min(headBytes_, kMaxHeadBytes);
        co_return Outcome::kReply;
      }
    }
    switch (co_await readMore()) {
      case Read::kData:
        break;
      case Read::kClosed:
        co_return Outcome::kCloseQuietly;
      case Read::kOverloaded:
        prepareOverloadReply();
        co_return Outcome::kReplyAndClose;
    }
  }
}

// Whether what the parser leaves unconsumed inside a chunked body has grown
// past its limit: the parser only looks for the end of a chunk-size line, or
// of the trailer, once the whole of it is buffered.
bool Connection::framingTooLong() const {
  if (buffer_.size() <= kMaxChunkLineBytes + 2) return false;
  std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the last chunk's data
  const std::size_t eol = pending.substr(0, kMaxChunkLineBytes + 2).find("\r\n");
  if (eol == std::string_view::npos) return true;  // a chunk-size line without end
  // A whole line left unconsumed is the last chunk's; the trailer follows it.
  return pending.size() - (eol + 2) > kMaxHeadBytes - std::min(headBytes_, kMaxHeadBytes);
}

// Feeds buffered and newly read bytes to the parser until the message ends.
// Throws BodyTooLarge, BodyMalformed or BodyReadFailed when it cannot, and
// BudgetExhausted when the body cannot be kept.
asio::awaitable<void> Connection::parseUntilDone() {
  parser().eager(true);
  while (!parser().is_done()) {
    if (buffer_.size() > 0) {
      // As for the head: room for the body bytes before they are copied.
      if (const std::size_t wanted = parser().discarding ? 0 : bodyRoomWanted();
          wanted != 0 && !co_await growWithBudget([&] { request().reserveBody(wanted); })) {
        if (!socket_.is_open()) throw BodyReadFailed();
        BudgetExhausted e;
        e.hopeless = true;
        throw e;
      }
      error_code ec;
      const std::size_t used = parser().put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::body_limit) throw BodyTooLarge();
      if (ec && ec != bhttp::error::need_more) throw BodyMalformed();
      if (parser().is_done()) break;
      if (used > 0 && !ec) continue;
      if (parser().chunked() && framingTooLong()) throw BodyMalformed();
    }
    switch (co_await readMore()) {
      case Read::kData:
        break;
      case Read::kClosed:
        throw BodyReadFailed();
      case Read::kOverloaded: {
        BudgetExhausted e;
        e.hopeless = true;
        throw e;
      }
    }
  }
}

// A body that the peer cuts off is not an error of its own: the handler gets
// what arrived, and the connection closes after the reply.
asio::awaitable<void> Connection::readRest() {
  try {
    if (continuePending_) {
      continuePending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      if (ec) throw BodyReadFailed();
    }
    co_await parseUntilDone();
  } catch (const BodyReadFailed&) {
    bodyCutOff_ = true;
  }
}

// Reads and drops what the handler left of the body. False when the rest is
// too large to be worth reading, or cannot be read; throws BodyMalformed when
// its framing is broken.
asio::awaitable<bool> Connection::discardRest() {
  const auto remaining = parser().content_length_remaining();
  if (remaining && *remaining >= kMaxDiscardBytes) co_return false;
  parser().discarding = true;
  try {
    co_await parseUntilDone();
  } catch (const BodyMalformed&) {
    throw;
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// Drops the rest of the body from what has arrived already, reading nothing
// more. True when the whole body was there; throws BodyMalformed when its
// framing is broken.
bool Connection::discardBuffered() {
  parser().discarding = true;
  const error_code ec = putBuffered();
  if (ec && ec != bhttp::error::need_more && ec != bhttp::error::body_limit) throw BodyMalformed();
  return !ec && parser().is_done();
}

// Gives the parser what the buffer holds, body bytes included, reading nothing
// more; the parser's error, if any.
error_code Connection::putBuffered() {
  parser().eager(true);
  error_code ec;
  buffer_.consume(parser().put(buffer_.data(), ec));
  return ec;
}

void Connection::prepareErrorReply(int status) {
  serverAnswered_ = true;
  writer().clear();
  // A body too large is refused for a limit of this server's own, not for a
  // fault of the request: it gets what the server's user adds to those.
  if (status == 413) addRefusalHeaders();
  writer().setHeader(field::kContentType, "text/plain; charset=utf-8");
  writer().writeHeader(status);
  writer().write(std::to_string(status));
  writer().write(" ");
  writer().write(statusText(status));
  writer().closeAfterReply();
}

void Connection::addRefusalHeaders() {
  if (const RefusalHeaders* add = list_.refusalHeaders()) (*add)(writer(), request());
}

void Connection::prepareOverloadReply() {
  serverAnswered_ = true;
  if (list_.budget() != nullptr) noteBudgetReached(*list_.budget());
  const OverloadReply& overload = list_.overload();
  writer().clear();
  addRefusalHeaders();
  writer().setHeader(field::kContentType, overload.contentType);
  writer().setHeader(field::kRetryAfter, "1");
  writer().writeHeader(503);
  writer().write(overload.body);
  writer().closeAfterReply();
}

asio::awaitable<void> Connection::sendReply(const RequestTraits& traits, bool& keepAlive) {
  keepAlive = false;
  CountedBytes& head = exchange_->head;
  head.clear();
  ReplyFrame frame;
  try {
    frame = writeReplyHead(writer(), traits, head, exchange_->scratch);
  } catch (const BudgetExhausted&) {
    co_return;  // not even the head can be held: the connection closes
  }
  keepAlive = frame.keepAlive;
  replied_ = true;
  const std::string_view body = writer().body();
  BodyStream* const stream = writer().stream();
  const bool withBody = frame.sendBody && writer().bodySize() != 0;
  if (withBody && stream != nullptr) {
    if (co_await sendStreamed(frame.chunked)) keepAlive = false;
    co_return;
  }
  std::array<asio::const_buffer, 4> parts{asio::buffer(head)};
  std::size_t count = 1;
  std::string size;
  if (withBody) {
    if (frame.chunked) {
      size = chunkHeader(body.size());
      parts[count++] = asio::buffer(size);
    }
    parts[count++] = asio::buffer(body);
    if (frame.chunked) parts[count++] = asio::buffer(kChunkTrailer);
  }
  // Nearly always the socket takes the whole reply at once; the loop is
  // waited on only for what it does not take.
  std::span<asio::const_buffer> rest(parts.data(), count);
  error_code ec = sendWithoutWaiting(socket_, rest);
  if (!ec && !rest.empty())
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, rest, kNoThrow);
  if (ec) keepAlive = false;
}

// Sends the head, what the handler wrote whole and then its stream, piece by
// piece: each once the socket has taken the one before. Apart from
// sendReply(), so that the frame of every other reply stays small.
asio::awaitable<error_code> Connection::sendStreamed(bool chunked) {
  const CountedBytes& head = exchange_->head;
  BodyStream& stream = *writer().stream();
  const std::string size = chunked ? chunkHeader(writer().bodySize()) : std::string();
  const std::string_view piece = stream.next();
  const std::array<asio::const_buffer, 4> first{asio::buffer(head), asio::buffer(size),
                                                asio::buffer(writer().body()), asio::buffer(piece)};
  auto [ec, n] = co_await asio::async_write(socket_, first, kNoThrow);
  for (std::string_view more; !ec && !(more = stream.next()).empty();) {
    std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(more), kNoThrow);
  }
  if (!ec && chunked) {
    std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(kChunkTrailer), kNoThrow);
  }
  co_return ec;
}

// Stops sending, then reads what the client still sends for a short while,
// so that closing does not reset the connection before the client has read
// the last reply.
asio::awaitable<void> Connection::lingerAndClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    setDeadline(kLingerSeconds);
    buffer_.consume(buffer_.size());  // nothing of it is read any more
    std::size_t drained = 0;
    while (drained < kMaxDiscardBytes) {
      std::optional<ReadBuffer::mutable_buffers_type> space;
      try {
        space = buffer_.prepare(kSmallReadBytes);
      } catch (const BudgetExhausted&) {
        break;
      }
      auto [rec, n] = co_await socket_.async_read_some(*space, kNoThrow);
      if (rec) break;
      drained += n;
    }
  }
  socket_.close(ec);
}

// Waits, while idle, for the first bytes of the next request; false when the
// connection is over.
asio::awaitable<bool> Connection::awaitRequest() {
  if (buffer_.size() == 0) {
    // What a request needs waits in the pool meanwhile, and the read buffer
    // keeps no more than the connection's allowance.
    const bool replied = exchange_ != nullptr;
    if (replied) list_.releaseExchange(std::move(exchange_));
    if (buffer_.capacity() > kConnectionAllowanceBytes) buffer_.shrink_to_fit();
    // Just after a reply the next request has hardly ever arrived. A busy
    // loop looks for it once it has served the rest of what it woke for and
    // what its next looks at the sockets found, and saves the read that would
    // find nothing; but it then serves its connections in the same order turn
    // after turn. A loop with few connections reads at once and lets the
    // reactor hand it the requests in the order they arrive: the requests
    // that a client sent together are then answered together, and the client
    // wakes once for all of them.
    if (replied && list_.hasTurnTimer() && list_.size() >= kDeferredReadConnections) {
      co_await list_.afterThisTurn();
    }
    // A draining server takes no new request but one that is already arriving.
    if (list_.draining() && !requestArriving()) co_return false;
    setDeadline(timeouts_.idleSeconds);
    // Read here rather than through readMore(): an idle connection then holds
    // no coroutine frame beyond the connection's own.
    bool spent = false;
    try {
      idle_ = true;
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kSmallReadBytes), kNoThrow);
      idle_ = false;
      if (ec) co_return false;
      buffer_.commit(n);
    } catch (const BudgetExhausted&) {
      idle_ = false;
      spent = true;
    }
    if (spent) {
      const bool read = co_await readOnceBudgetAllows();
      if (!read) co_return false;
    }
    setDeadline(timeouts_.requestSeconds);
  }
  if (exchange_) {
    exchange_->reset();  // the next of pipelined requests
  } else {
    exchange_ = list_.acquireExchange();
    if (!exchange_) {
      const bool acquired = co_await waitForExchange();
      if (!acquired) co_return false;
    }
  }
  continuePending_ = false;
  bodyCutOff_ = false;
  serverAnswered_ = false;
  co_return true;
}

void Connection::ended(Observer::Answer answer) {
  if (Observer* o = list_.observer()) {
    o->requestEnded(request(), writer(), answer, std::chrono::steady_clock::now() - started_);
  }
}

// The slow paths of awaitRequest(), apart so that its frame, which every
// idle connection holds, stays small.
asio::awaitable<bool> Connection::readOnceBudgetAllows() {
  co_return co_await pauseForBudget() && co_await readMore() == Read::kData;
}

asio::awaitable<bool> Connection::waitForExchange() {
  do {
    if (!co_await pauseForBudget()) co_return false;
  } while (!(exchange_ = list_.acquireExchange()));
  co_return true;
}

// The status that refuses a request whose head has been read, or 0.
int Connection::refusal() {
  Request& r = request();
  const std::string_view expect = parser().hasExpect ? r.header("Expect") : std::string_view();
  const auto contentLength = parser().content_length();
  if (r.version() / 10 != 1) return 505;
  if (parser().hostCount > 1 || (r.version() >= 11 && parser().hostCount == 0)) return 400;
  if (!r.splitTarget()) return 400;
  if (!expect.empty() && !equalsIgnoreCase(expect, "100-continue")) return 417;
  if (contentLength && *contentLength > kMaxBodyBytes) return 413;
  return 0;
}

// Makes the body ready for the handler: parsed at once when it came with the
// head, else read when the handler asks for it.
void Connection::prepareBody() {
  const bool expectsContinue = parser().hasExpect && !request().header("Expect").empty();
  const auto contentLength = parser().content_length();
  if (!parser().is_done() && !expectsContinue && contentLength &&
      buffer_.size() >= *contentLength) {
    putBuffered();
  }
  if (parser().is_done()) {
    request().markBodyComplete();
    return;
  }
  request().setBodySource(this);
  continuePending_ =
      expectsContinue && request().version() >= 11 && !(contentLength && *contentLength == 0);
}

// Runs the handler; kClose when the connection must close without a reply.
asio::awaitable<Connection::Handled> Connection::runHandler() {
  // "OPTIONS *" asks about the server itself: answered here, ahead of every handler.
  if (request().method() == "OPTIONS" && request().target() == "*") co_return Handled::kReply;
  request().setPeerSource(this);
  try {
    co_await handler_(writer(), request());
  } catch (const BodyTooLarge&) {
    prepareErrorReply(413);
  } catch (const BodyMalformed&) {
    prepareErrorReply(400);
  } catch (const BudgetExhausted&) {
    co_return Handled::kOverloaded;
  } catch (const std::exception& e) {
    logLine("http: panic serving " + peerName(socket_) + ": " + e.what());
    co_return Handled::kClose;
  } catch (...) {
    logLine("http: panic serving " + peerName(socket_) + ": unknown exception");
    co_return Handled::kClose;
  }
  co_return Handled::kReply;
}

asio::awaitable<void> Connection::run() {
  if (!admitted_) {
    // The budget cannot take one more connection.
    if (list_.budget() != nullptr) noteBudgetReached(*list_.budget());
    error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  while (co_await awaitRequest()) {
    Observer* const observer = list_.observer();
    if (observer != nullptr) {
      started_ = std::chrono::steady_clock::now();
      observer->requestStarted();
    }
    replied_ = false;
    bool again = false;
    // An error reply that cannot even be made (the budget is spent) closes
    // the connection.
    try {
      do {  // one request; "break" ends it
        const Outcome head = co_await readHead();
        if (head == Outcome::kCloseQuietly) break;

        RequestTraits traits;
        // A HEAD request gets no body after its head, whatever answers it; the
        // method is known once the request line is read.
        traits.head = request().method() == "HEAD";
        bool keepAlive = false;
        if (head == Outcome::kReplyAndClose) {
          traits.keepAlive = false;
          co_await sendReply(traits, keepAlive);
          break;
        }
        if (const int status = refusal(); status != 0) {
          prepareErrorReply(status);
          // In the request's own version, where it is one this server speaks.
          traits.version = status != 505 && request().version() == 10 ? 10 : 11;
          traits.keepAlive = false;
          co_await sendReply(traits, keepAlive);
          break;
        }

        traits.version = request().version() >= 11 ? 11 : 10;
        // Every Connection line counts. After an HTTP/1.0 request framed by
        // Transfer-Encoding the connection closes (RFC 9112, section 6.1).
        traits.keepAlive = parser().keep_alive() && !(traits.version < 11 && parser().chunked());

        Handled handled = Handled::kReply;
        try {
          prepareBody();
        } catch (const BudgetExhausted&) {
          handled = Handled::kOverloaded;
        }
        if (handled == Handled::kReply) handled = co_await runHandler();
        if (handled == Handled::kClose) break;
        if (handled == Handled::kOverloaded) {
          prepareOverloadReply();
        } else if (bodyCutOff_) {
          traits.keepAlive = false;
        } else if (!parser().is_done() && !writer().closeRequested()) {
          // A client still waiting for "100 Continue" may never send the body:
          // only what it has sent already is dropped.
          try {
            const bool dropped = continuePending_ ? discardBuffered() : co_await discardRest();
            if (!dropped) traits.keepAlive = false;
          } catch (const BodyMalformed&) {
            prepareErrorReply(400);
          }
        }
        // A drain answers the request in progress and closes after it.
        if (list_.draining()) traits.keepAlive = false;
        co_await sendReply(traits, keepAlive);
        readToEnd_ = !keepAlive && !bodyCutOff_ && parser().is_done() && buffer_.size() == 0;
        again = keepAlive;
      } while (false);
    } catch (const BudgetExhausted&) {
      again = false;
    }
    if (observer != nullptr) {
      ended(!replied_         ? Observer::Answer::kDropped
            : serverAnswered_ ? Observer::Answer::kRefused
                              : Observer::Answer::kHandled);
    }
    if (!again) break;
  }
  if (!socket_.is_open()) co_return;
  if (readToEnd_) {
    // Nothing of the client's is left unread: closing cannot reset the
    // connection under the reply.
    error_code ignored;
    socket_.close(ignored);
  } else {
    co_await lingerAndClose();
  }
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler,
                                      ConnectionList& list, Timeouts timeouts) {
  Connection connection(std::move(socket), handler, list, timeouts);
  co_await connection.run();
}

}  // namespace http
