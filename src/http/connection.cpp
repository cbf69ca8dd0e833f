#include "http/connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/ascii.h"
#include "http/clock.h"
#include "http/limits.h"
#include "http/log.h"
#include "http/reply.h"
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
/// The body's framing cannot be parsed (a bad chunk size, for one).
struct BodyMalformed : std::exception {};

}  // namespace

/// Beast's request parser, storing what it parses straight into a Request.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(boost::none);
  }

  int hostCount = 0;
  /// While discarding, body bytes are counted, not kept.
  bool discarding = false;
  std::size_t discarded = 0;

 private:
  using text = boost::beast::string_view;

  void on_request_impl(bhttp::verb, text method, text target, int version, error_code&) override {
    request_.setRequestLine(method, target, version);
  }
  void on_response_impl(int, text, int, error_code&) override {}

  void on_field_impl(bhttp::field name, text nameText, text value, error_code& ec) override {
    if (name == bhttp::field::host) ++hostCount;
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
    std::string& kept = request_.bodyBuffer();
    if (kept.size() + body.size() > kMaxBodyBytes) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    kept.append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, text, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, text body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
};

/// What one request in progress needs: its head and body, its reply and the
/// storage to frame it. Pooled per loop between requests, so that an idle
/// connection holds none of it and a busy loop allocates none of it.
struct Exchange {
  Request request;
  ResponseWriter writer;
  std::optional<RequestParser> parser;
  std::string head;
  std::vector<ResponseWriter::Field> scratch;

  Exchange() { reset(); }

  /// Empties it for the next request, giving back what a large one grew.
  void reset() {
    parser.reset();
    request.clear();
    writer.clear();
    if (head.capacity() > kKeptBufferBytes) std::string().swap(head);
    head.clear();
    parser.emplace(request);
  }

  std::size_t heldBytes() const {
    return sizeof(Exchange) + request.heldBytes() + writer.heldBytes() + head.capacity() +
           scratch.capacity() * sizeof(ResponseWriter::Field);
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

// Whether the request line in `buffer` is well formed but for a version
// other than HTTP/1.0 and HTTP/1.1.
bool namesOtherVersion(const boost::beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  const std::string_view v = data.substr(eol - 9, 9);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]) &&
         data.find('\n') == eol + 1;
}

}  // namespace

/// One client connection: its socket, read buffer and the request and reply
/// it is working on, kept from one request to the next to save allocations.
class Connection final : public BodySource {
 public:
  Connection(tcp::socket socket, const Handler& handler, ConnectionList& list, Timeouts timeouts)
      : socket_(std::move(socket)), handler_(handler), list_(list), timeouts_(timeouts) {
    list_.add(this);
  }
  ~Connection() override {
    if (exchange_) list_.releaseExchange(std::move(exchange_));
    list_.remove(this);
  }

  asio::awaitable<void> run();

  /// Closes the socket if its deadline has passed; pending operations then fail.
  void closeIfExpired(std::int64_t now) {
    if (deadline_ < now && socket_.is_open()) {
      error_code ignored;
      socket_.close(ignored);
    }
  }

  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  enum class Outcome { kReply, kReplyAndClose, kCloseQuietly };

  asio::awaitable<void> readRest(std::string& body) override;
  asio::awaitable<bool> awaitRequest();
  int refusal();
  void prepareBody();
  asio::awaitable<bool> runHandler();
  asio::awaitable<bool> readMore();
  asio::awaitable<Outcome> readHead();
  asio::awaitable<void> parseUntilDone();
  asio::awaitable<bool> discardRest();
  bool discardBuffered();
  error_code putBuffered();
  asio::awaitable<void> sendReply(const RequestTraits& traits, bool& keepAlive);
  asio::awaitable<void> lingerAndClose();
  void prepareErrorReply(int status);

  void setDeadline(int seconds) { deadline_ = monotonicSeconds() + seconds; }
  Request& request() { return exchange_->request; }
  ResponseWriter& writer() { return exchange_->writer; }
  RequestParser& parser() { return *exchange_->parser; }

  tcp::socket socket_;
  const Handler& handler_;
  ConnectionList& list_;
  const Timeouts timeouts_;
  std::int64_t deadline_ = 0;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Exchange> exchange_;  // while a request is in progress
  bool continuePending_ = false;
  bool bodyCutOff_ = false;  // the peer went away or timed out inside the body
};

void ConnectionList::add(Connection* c) {
  c->next = head_;
  c->prev = nullptr;
  if (head_ != nullptr) head_->prev = c;
  head_ = c;
  ++size_;
}

void ConnectionList::remove(Connection* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (head_ == c) head_ = c->next;
  --size_;
}

ConnectionList::ConnectionList() = default;
ConnectionList::~ConnectionList() = default;

std::unique_ptr<Exchange> ConnectionList::acquireExchange() {
  if (spare_.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> exchange = std::move(spare_.back());
  spare_.pop_back();
  return exchange;
}

void ConnectionList::releaseExchange(std::unique_ptr<Exchange> exchange) {
  if (spare_.size() >= kSpareExchanges) return;
  // Emptied now, not when next used: a spare must not keep a large request's
  // bytes while it waits.
  exchange->reset();
  if (exchange->heldBytes() <= kMaxSpareExchangeBytes) spare_.push_back(std::move(exchange));
}

std::size_t ConnectionList::spareBytes() const {
  std::size_t total = 0;
  for (const auto& exchange : spare_) total += exchange->heldBytes();
  return total;
}

void ConnectionList::closeExpired(std::int64_t now) {
  for (Connection* c = head_; c != nullptr; c = c->next) c->closeIfExpired(now);
}

asio::awaitable<bool> Connection::readMore() {
  const std::size_t want = buffer_.size() < kSmallReadBytes ? kSmallReadBytes : kLargeReadBytes;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), kNoThrow);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

// Reads and parses the request line and header fields.
asio::awaitable<Connection::Outcome> Connection::readHead() {
  setDeadline(timeouts_.requestSeconds);
  // The parser applies its limit to what it has not consumed yet; lines it
  // took from earlier reads count against the head's limit too.
  std::size_t headBytes = 0;
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      parser().header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - headBytes));
      const std::size_t used = parser().put(buffer_.data(), ec);
      buffer_.consume(used);
      headBytes += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec == bhttp::error::header_limit) {
        prepareErrorReply(431);
        co_return Outcome::kReplyAndClose;
      } else if (ec == bhttp::error::bad_version && namesOtherVersion(buffer_)) {
        prepareErrorReply(505);
        co_return Outcome::kReplyAndClose;
      } else if (ec) {
        prepareErrorReply(400);
        co_return Outcome::kReplyAndClose;
      }
      if (parser().is_header_done()) co_return Outcome::kReply;
    }
    if (!co_await readMore()) co_return Outcome::kCloseQuietly;
  }
}

// Feeds buffered and newly read bytes to the parser until the message ends.
// Throws BodyTooLarge, BodyMalformed or BodyReadFailed when it cannot.
asio::awaitable<void> Connection::parseUntilDone() {
  parser().eager(true);
  while (!parser().is_done()) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser().put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::body_limit) throw BodyTooLarge();
      if (ec && ec != bhttp::error::need_more) throw BodyMalformed();
      if (parser().is_done()) break;
      if (used > 0 && !ec) continue;
    }
    if (!co_await readMore()) throw BodyReadFailed();
  }
}

// A body that the peer cuts off is not an error of its own: the handler gets
// what arrived, and the connection closes after the reply.
asio::awaitable<void> Connection::readRest(std::string&) {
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
// too large to be worth reading, or cannot be read.
asio::awaitable<bool> Connection::discardRest() {
  const auto remaining = parser().content_length_remaining();
  if (remaining && *remaining >= kMaxDiscardBytes) co_return false;
  parser().discarding = true;
  try {
    co_await parseUntilDone();
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// Drops the rest of the body from what has arrived already, reading nothing
// more. True when the whole body was there.
bool Connection::discardBuffered() {
  parser().discarding = true;
  return !putBuffered() && parser().is_done();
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
  writer().clear();
  writer().setHeader("Content-Type", "text/plain; charset=utf-8");
  writer().writeHeader(status);
  writer().write(std::to_string(status));
  writer().write(" ");
  writer().write(statusText(status));
  writer().closeAfterReply();
}

asio::awaitable<void> Connection::sendReply(const RequestTraits& traits, bool& keepAlive) {
  exchange_->head.clear();
  const ReplyFrame frame = writeReplyHead(writer(), traits, exchange_->head, exchange_->scratch);
  keepAlive = frame.keepAlive;
  const std::string& body = writer().body();
  error_code ec;
  if (!frame.sendBody || body.empty()) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(socket_, asio::buffer(exchange_->head), kNoThrow);
  } else if (frame.chunked) {
    const std::string size = chunkHeader(body.size());
    const std::array<asio::const_buffer, 4> parts{asio::buffer(exchange_->head), asio::buffer(size),
                                                  asio::buffer(body), asio::buffer(kChunkTrailer)};
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, parts, kNoThrow);
  } else {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(exchange_->head),
                                                  asio::buffer(body)};
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, parts, kNoThrow);
  }
  if (ec) keepAlive = false;
}

// Stops sending, then reads what the client still sends for a short while,
// so that closing does not reset the connection before the client has read
// the last reply.
asio::awaitable<void> Connection::lingerAndClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    setDeadline(kLingerSeconds);
    std::size_t drained = 0;
    while (drained < kMaxDiscardBytes) {
      auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kSmallReadBytes), kNoThrow);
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
    // What a request needs waits in the pool meanwhile.
    if (exchange_) list_.releaseExchange(std::move(exchange_));
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    setDeadline(timeouts_.idleSeconds);
    // Read here rather than through readMore(): an idle connection then holds
    // no coroutine frame beyond the connection's own.
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kSmallReadBytes), kNoThrow);
    if (ec) co_return false;
    buffer_.commit(n);
  }
  if (exchange_) {
    exchange_->reset();  // the next of pipelined requests
  } else {
    exchange_ = list_.acquireExchange();
  }
  continuePending_ = false;
  bodyCutOff_ = false;
  co_return true;
}

// The status that refuses a request whose head has been read, or 0.
int Connection::refusal() {
  Request& r = request();
  const std::string_view expect = r.header("Expect");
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
  const bool expectsContinue = !request().header("Expect").empty();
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

// Runs the handler; false when the connection must close without a reply.
asio::awaitable<bool> Connection::runHandler() {
  // "OPTIONS *" asks about the server itself: answered here, ahead of every handler.
  if (request().method() == "OPTIONS" && request().target() == "*") co_return true;
  try {
    co_await handler_(writer(), request());
  } catch (const BodyTooLarge&) {
    prepareErrorReply(413);
  } catch (const BodyMalformed&) {
    prepareErrorReply(400);
  } catch (const std::exception& e) {
    logLine("http: panic serving " + peerName(socket_) + ": " + e.what());
    co_return false;
  } catch (...) {
    logLine("http: panic serving " + peerName(socket_) + ": unknown exception");
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::run() {
  {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }
  while (co_await awaitRequest()) {
    const Outcome head = co_await readHead();
    if (head == Outcome::kCloseQuietly) break;

    RequestTraits traits;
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

    const std::string_view connection = request().header("Connection");
    traits.version = request().version() >= 11 ? 11 : 10;
    traits.head = request().method() == "HEAD";
    traits.keepAlive =
        traits.version >= 11 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");

    prepareBody();
    if (!co_await runHandler()) break;
    if (bodyCutOff_) {
      traits.keepAlive = false;
    } else if (!parser().is_done() && !writer().closeRequested()) {
      // A client still waiting for "100 Continue" may never send the body: only
      // what it has sent already is dropped.
      const bool dropped = continuePending_ ? discardBuffered() : co_await discardRest();
      if (!dropped) traits.keepAlive = false;
    }
    co_await sendReply(traits, keepAlive);
    if (!keepAlive) break;
  }
  if (socket_.is_open()) co_await lingerAndClose();
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler,
                                      ConnectionList& list, Timeouts timeouts) {
  Connection connection(std::move(socket), handler, list, timeouts);
  co_await connection.run();
}

}  // namespace http
