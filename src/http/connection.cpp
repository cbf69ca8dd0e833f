// One client connection: reading requests, running the handler, writing
// replies, and the waits for the client-bytes budget in between.
#include "http/connection.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "http/completion.h"
#include "http/log.h"
#include "http/reply.h"
#include "http/request_parser.h"
#include "http/request_storage.h"
#include "http/send.h"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

/// The body grew past the largest body a handler is given.
struct BodyTooLarge : std::exception {};
/// The peer went away, or timed out, while the body was being read.
struct BodyReadFailed : std::exception {};
/// The body's framing cannot be parsed (a bad chunk size, a chunk-size line
/// or trailer past its limit).
struct BodyMalformed : std::exception {};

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

void noteBudgetReached(ByteBudget& budget) {
  if (budget.noteExhausted()) {
    logLine("http: client bytes budget of " + std::to_string(budget.limit()) +
            " bytes reached: reading waits, requests that need more get 503");
  }
}

}  // namespace

Connection::Connection(tcp::socket socket, const Handler& handler, ConnectionHub& hub,
                       Timeouts timeouts)
    : socket_(std::move(socket)), handler_(handler), hub_(hub), timeouts_(timeouts) {
  admitted_ = hub_.budget() == nullptr || account_.open(*hub_.budget(), kConnectionAllowanceBytes);
  hub_.add(this);
  if (Observer* o = hub_.observer()) o->connectionOpened();
}

Connection::~Connection() {
  if (storage_) hub_.releaseStorage(std::move(storage_));
  hub_.remove(this);
  if (Observer* o = hub_.observer()) o->connectionClosed();
}

Request& Connection::request() {
  return storage_->request;
}
const Request& Connection::request() const {
  return storage_->request;
}
ResponseWriter& Connection::writer() {
  return storage_->writer;
}
RequestParser& Connection::parser() {
  return *storage_->parser;
}

asio::ip::address Connection::peerAddress() {
  if (!peerKnown_) {
    error_code ec;
    peer_ = socket_.remote_endpoint(ec).address();
    peerKnown_ = !ec;
  }
  return peer_;
}

// Waits a moment for the budget to free up; false when the connection has
// been closed meanwhile (its deadline passed) or the peer has reset it. A
// peer that only stopped sending may still wait for the reply to what it
// sent, which lies unread in the socket: it keeps its connection.
asio::awaitable<bool> Connection::pauseForBudget() {
  if (hub_.budget() != nullptr) noteBudgetReached(*hub_.budget());
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(std::chrono::milliseconds(kBudgetRetryMs));
  co_await timer.async_wait(kErrorTupleDeferred);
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
      auto [ec, n] = co_await socket_.async_read_some(space, kErrorTupleDeferred);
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
  const auto remaining = storage_->parser->content_length_remaining();
  const std::size_t incoming =
      remaining ? std::min<std::size_t>(buffer_.size(), *remaining) : buffer_.size();
  return incoming <= storage_->request.bodyRoom() ? 0 : incoming;
}

// Reads and parses the request line and header fields.
asio::awaitable<Connection::HeadRead> Connection::readHead() {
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
        if (!socket_.is_open()) co_return HeadRead::kCloseQuietly;
        prepareOverloadReply();
        co_return HeadRead::kReplyAndClose;
      }
      error_code ec;
      parser().header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - headBytes_));
      std::size_t used = 0;
      try {
        used = parser().put(buffer_.data(), ec);
      } catch (const BudgetExhausted&) {
        // The head's fields cannot be kept: the request is refused whole.
        prepareOverloadReply();
        co_return HeadRead::kReplyAndClose;
      }
      buffer_.consume(used);
      headBytes_ += used;
      if (const int status = headErrorStatus(
              ec, {static_cast<const char*>(buffer_.data().data()), buffer_.size()});
          status != 0) {
        prepareErrorReply(status);
        co_return HeadRead::kReplyAndClose;
      }
      if (parser().is_header_done()) {
        parser().trailerLimit = kMaxHeadBytes - std::min(headBytes_, kMaxHeadBytes);
        co_return HeadRead::kComplete;
      }
    }
    switch (co_await readMore()) {
      case Read::kData:
        break;
      case Read::kClosed:
        co_return HeadRead::kCloseQuietly;
      case Read::kOverloaded:
        prepareOverloadReply();
        co_return HeadRead::kReplyAndClose;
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
      auto [ec, n] =
          co_await asio::async_write(socket_, asio::buffer(kContinue), kErrorTupleDeferred);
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
  if (const RefusalHeaders* add = hub_.refusalHeaders()) (*add)(writer(), request());
}

void Connection::prepareOverloadReply() {
  serverAnswered_ = true;
  if (hub_.budget() != nullptr) noteBudgetReached(*hub_.budget());
  const OverloadReply& overload = hub_.overload();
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
  CountedBytes& head = storage_->head;
  head.clear();
  ReplyFrame frame;
  try {
    frame = writeReplyHead(writer(), traits, head, storage_->scratch);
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
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, rest, kErrorTupleDeferred);
  if (ec) keepAlive = false;
}

// Sends the head, what the handler wrote whole and then its stream, piece by
// piece: each once the socket has taken the one before. Apart from
// sendReply(), so that the frame of every other reply stays small.
asio::awaitable<error_code> Connection::sendStreamed(bool chunked) {
  const CountedBytes& head = storage_->head;
  BodyStream& stream = *writer().stream();
  const std::string size = chunked ? chunkHeader(writer().bodySize()) : std::string();
  const std::string_view piece = stream.next();
  const std::array<asio::const_buffer, 4> first{asio::buffer(head), asio::buffer(size),
                                                asio::buffer(writer().body()), asio::buffer(piece)};
  auto [ec, n] = co_await asio::async_write(socket_, first, kErrorTupleDeferred);
  for (std::string_view more; !ec && !(more = stream.next()).empty();) {
    std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(more), kErrorTupleDeferred);
  }
  if (!ec && chunked) {
    std::tie(ec, n) =
        co_await asio::async_write(socket_, asio::buffer(kChunkTrailer), kErrorTupleDeferred);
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
      auto [rec, n] = co_await socket_.async_read_some(*space, kErrorTupleDeferred);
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
    const bool replied = storage_ != nullptr;
    if (replied) hub_.releaseStorage(std::move(storage_));
    if (buffer_.capacity() > kConnectionAllowanceBytes) buffer_.shrink_to_fit();
    // Just after a reply the next request has hardly ever arrived. A busy
    // loop looks for it once it has served the rest of what it woke for and
    // what its next looks at the sockets found, and saves the read that would
    // find nothing; but it then serves its connections in the same order turn
    // after turn. A loop with few connections reads at once and lets the
    // reactor hand it the requests in the order they arrive: the requests
    // that a client sent together are then answered together, and the client
    // wakes once for all of them.
    if (replied && hub_.hasTurnTimer() && hub_.size() >= kDeferredReadConnections) {
      co_await hub_.afterThisTurn();
    }
    // A draining server takes no new request but one that is already arriving.
    if (hub_.draining() && !requestArriving()) co_return false;
    setDeadline(timeouts_.idleSeconds);
    // Read here rather than through readMore(): an idle connection then holds
    // no coroutine frame beyond the connection's own.
    bool spent = false;
    try {
      idle_ = true;
      auto [ec, n] =
          co_await socket_.async_read_some(buffer_.prepare(kSmallReadBytes), kErrorTupleDeferred);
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
  if (storage_) {
    storage_->reset();  // the next of pipelined requests
  } else {
    storage_ = hub_.acquireStorage();
    if (!storage_) {
      const bool acquired = co_await waitForStorage();
      if (!acquired) co_return false;
    }
  }
  continuePending_ = false;
  bodyCutOff_ = false;
  serverAnswered_ = false;
  co_return true;
}

void Connection::ended(Observer::Answer answer) {
  if (Observer* o = hub_.observer()) {
    o->requestEnded(request(), writer(), answer, std::chrono::steady_clock::now() - started_);
  }
}

// The slow paths of awaitRequest(), apart so that its frame, which every
// idle connection holds, stays small.
asio::awaitable<bool> Connection::readOnceBudgetAllows() {
  co_return co_await pauseForBudget() && co_await readMore() == Read::kData;
}

asio::awaitable<bool> Connection::waitForStorage() {
  do {
    if (!co_await pauseForBudget()) co_return false;
  } while (!(storage_ = hub_.acquireStorage()));
  co_return true;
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

// Serves one request whose first bytes have arrived: reads it, refuses it
// or runs the handler, and sends the reply. Whether the connection stays
// open for the next request.
asio::awaitable<bool> Connection::serveOneRequest() {
  const HeadRead head = co_await readHead();
  if (head == HeadRead::kCloseQuietly) co_return false;

  RequestTraits traits;
  // A HEAD request gets no body after its head, whatever answers it; the
  // method is known once the request line is read.
  traits.head = request().method() == "HEAD";
  bool keepAlive = false;
  if (head == HeadRead::kReplyAndClose) {
    traits.keepAlive = false;
    co_await sendReply(traits, keepAlive);
    co_return false;
  }
  if (const int status = refusalStatus(parser(), request()); status != 0) {
    prepareErrorReply(status);
    // In the request's own version, where it is one this server speaks.
    traits.version = status != 505 && request().version() == 10 ? 10 : 11;
    traits.keepAlive = false;
    co_await sendReply(traits, keepAlive);
    co_return false;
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
  if (handled == Handled::kClose) co_return false;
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
  if (hub_.draining()) traits.keepAlive = false;
  co_await sendReply(traits, keepAlive);
  readToEnd_ = !keepAlive && !bodyCutOff_ && parser().is_done() && buffer_.size() == 0;
  co_return keepAlive;
}

asio::awaitable<void> Connection::run() {
  if (!admitted_) {
    // The budget cannot take one more connection.
    if (hub_.budget() != nullptr) noteBudgetReached(*hub_.budget());
    error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  while (co_await awaitRequest()) {
    Observer* const observer = hub_.observer();
    if (observer != nullptr) {
      started_ = std::chrono::steady_clock::now();
      observer->requestStarted();
    }
    replied_ = false;
    bool again = false;
    // An error reply that cannot even be made (the budget is spent) closes
    // the connection.
    try {
      again = co_await serveOneRequest();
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
                                      ConnectionHub& hub, Timeouts timeouts) {
  Connection connection(std::move(socket), handler, hub, timeouts);
  co_await connection.run();
}

}  // namespace http