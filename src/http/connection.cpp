// One client connection: reading requests, running the handler, writing
// replies, and the waits for the client-bytes budget in between.
#include "http/connection.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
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
#include "http/tls.h"
#include "http/tls_stream.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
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

/// The completion token for the operations of a connection's own stream.
/// Over TLS the operations run as awaitables, a frame each, which next to
/// the encryption costs nothing that counts.
template <class Stream>
inline constexpr auto kStreamToken = kErrorTupleDeferred;
template <>
inline constexpr auto kStreamToken<TlsStream> = kErrorTupleAwaitable;

void noteBudgetReached(ByteBudget& budget) {
  if (budget.noteExhausted()) {
    logLine("http: client bytes budget of " + std::to_string(budget.limit()) +
            " bytes reached: reading waits, requests that need more get 503");
  }
}

}  // namespace

template <class Stream>
Connection<Stream>::Connection(Stream stream, const Handler& handler, ConnectionHub& hub,
                               Timeouts timeouts)
    : stream_(std::move(stream)), handler_(handler), hub_(hub), timeouts_(timeouts) {
  tcp_ = &beast::get_lowest_layer(stream_);
  // Reads that find nothing say so at once (readNow()); the asynchronous
  // operations work the same either way.
  if constexpr (!kTls) {
    error_code ignored;
    tcp_->non_blocking(true, ignored);
  }
  admitted_ = hub_.budget() == nullptr || account_.open(*hub_.budget(), kConnectionAllowanceBytes);
  // A TLS connection's state is charged beside its allowance, as much as it
  // holds: all of it until the connection first parks.
  if constexpr (kTls) admitted_ = admitted_ && chargeTlsState(kTlsStateBytes);
  hub_.add(this);
  if (Observer* o = hub_.observer()) o->connectionOpened();
}

template <class Stream>
Connection<Stream>::~Connection() {
  if (storage_) hub_.releaseStorage(std::move(storage_));
  chargeTlsState(0);
  hub_.remove(this);
  if (Observer* o = hub_.observer()) o->connectionClosed();
}

template <class Stream>
bool Connection<Stream>::chargeTlsState(std::size_t bytes) {
  ByteBudget* const budget = hub_.budget();
  if (budget != nullptr && bytes > tlsCharged_) {
    if (!budget->chargeAllowance(bytes - tlsCharged_)) return false;
  } else if (budget != nullptr && bytes < tlsCharged_) {
    budget->releaseAllowance(tlsCharged_ - bytes);
  }
  tlsCharged_ = bytes;
  return true;
}

template <class Stream>
void Connection<Stream>::chargeActiveTlsState() {
  if constexpr (kTls) {
    if (!chargeTlsState(kTlsStateBytes)) throw BudgetExhausted{};
  }
}

template <class Stream>
Request& Connection<Stream>::request() {
  return storage_->request;
}
template <class Stream>
const Request& Connection<Stream>::request() const {
  return storage_->request;
}
template <class Stream>
ResponseWriter& Connection<Stream>::writer() {
  return storage_->writer;
}
template <class Stream>
RequestParser& Connection<Stream>::parser() {
  return *storage_->parser;
}

template <class Stream>
asio::ip::address Connection<Stream>::peerAddress() {
  if (!peerKnown_) {
    error_code ec;
    peer_ = tcp_->remote_endpoint(ec).address();
    peerKnown_ = !ec;
  }
  return peer_;
}

// Waits a moment for the budget to free up; false when the connection has
// been closed meanwhile (its deadline passed) or the peer has reset it. A
// peer that only stopped sending may still wait for the reply to what it
// sent, which lies unread in the socket: it keeps its connection.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::pauseForBudget() {
  if (hub_.budget() != nullptr) noteBudgetReached(*hub_.budget());
  asio::steady_timer timer(tcp_->get_executor());
  timer.expires_after(std::chrono::milliseconds(kBudgetRetryMs));
  co_await timer.async_wait(kErrorTupleDeferred);
  if (!tcp_->is_open()) co_return false;
  pollfd p{tcp_->native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
    close();
    co_return false;
  }
  co_return true;
}

// Reads more bytes into the buffer. A buffer that the budget cannot let grow
// reads nothing until it can, the client's bytes waiting in the network;
// kOverloaded when it never could, whatever others give back.
template <class Stream>
asio::awaitable<typename Connection<Stream>::Read> Connection<Stream>::readMore() {
  const std::size_t want = buffer_.size() < kSmallReadBytes ? kSmallReadBytes : kLargeReadBytes;
  for (;;) {
    bool spent = false;
    try {
      chargeActiveTlsState();
      const auto space = buffer_.prepare(want);
      auto [ec, n] = co_await stream_.async_read_some(space, kStreamToken<Stream>);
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
template <class Stream>
template <class Grow>
asio::awaitable<bool> Connection<Stream>::growWithBudget(Grow grow) {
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
template <class Stream>
std::size_t Connection<Stream>::headRoomWanted() const {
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
template <class Stream>
std::size_t Connection<Stream>::bodyRoomWanted() const {
  const auto remaining = storage_->parser->content_length_remaining();
  const std::size_t incoming =
      remaining ? std::min<std::size_t>(buffer_.size(), *remaining) : buffer_.size();
  return incoming <= storage_->request.bodyRoom() ? 0 : incoming;
}

// Reads and parses the request line and header fields.
template <class Stream>
asio::awaitable<typename Connection<Stream>::HeadRead> Connection<Stream>::readHead() {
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
        if (!tcp_->is_open()) co_return HeadRead::kCloseQuietly;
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
template <class Stream>
bool Connection<Stream>::framingTooLong() const {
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
template <class Stream>
asio::awaitable<void> Connection<Stream>::parseUntilDone() {
  parser().eager(true);
  while (!parser().is_done()) {
    if (buffer_.size() > 0) {
      // As for the head: room for the body bytes before they are copied.
      if (const std::size_t wanted = parser().discarding ? 0 : bodyRoomWanted();
          wanted != 0 && !co_await growWithBudget([&] { request().reserveBody(wanted); })) {
        if (!tcp_->is_open()) throw BodyReadFailed();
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
template <class Stream>
asio::awaitable<void> Connection<Stream>::readRest() {
  try {
    if (continuePending_) {
      continuePending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] =
          co_await asio::async_write(stream_, asio::buffer(kContinue), kErrorTupleDeferred);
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
template <class Stream>
asio::awaitable<bool> Connection<Stream>::discardRest() {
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
template <class Stream>
bool Connection<Stream>::discardBuffered() {
  parser().discarding = true;
  const error_code ec = putBuffered();
  if (ec && ec != bhttp::error::need_more && ec != bhttp::error::body_limit) throw BodyMalformed();
  return !ec && parser().is_done();
}

// Gives the parser what the buffer holds, body bytes included, reading nothing
// more; the parser's error, if any.
template <class Stream>
error_code Connection<Stream>::putBuffered() {
  parser().eager(true);
  error_code ec;
  buffer_.consume(parser().put(buffer_.data(), ec));
  return ec;
}

template <class Stream>
void Connection<Stream>::prepareErrorReply(int status) {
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

template <class Stream>
void Connection<Stream>::addRefusalHeaders() {
  if (const RefusalHeaders* add = hub_.refusalHeaders()) (*add)(writer(), request());
}

template <class Stream>
void Connection<Stream>::prepareOverloadReply() {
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

template <class Stream>
asio::awaitable<void> Connection<Stream>::sendReply(const RequestTraits& traits, bool& keepAlive) {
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
  error_code ec;
  if constexpr (kTls) {
    // Encrypted by OpenSSL: Beast's stream gathers the parts into one record.
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, rest, kErrorTupleDeferred);
  } else {
    ec = sendWithoutWaiting(stream_, rest);
    if (!ec && !rest.empty())
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, rest, kErrorTupleDeferred);
  }
  if (ec) keepAlive = false;
}

// Sends the head, what the handler wrote whole and then its stream, piece by
// piece: each once the socket has taken the one before. Apart from
// sendReply(), so that the frame of every other reply stays small.
template <class Stream>
asio::awaitable<error_code> Connection<Stream>::sendStreamed(bool chunked) {
  const CountedBytes& head = storage_->head;
  BodyStream& stream = *writer().stream();
  const std::string size = chunked ? chunkHeader(writer().bodySize()) : std::string();
  const std::string_view piece = stream.next();
  const std::array<asio::const_buffer, 4> first{asio::buffer(head), asio::buffer(size),
                                                asio::buffer(writer().body()), asio::buffer(piece)};
  auto [ec, n] = co_await asio::async_write(stream_, first, kErrorTupleDeferred);
  for (std::string_view more; !ec && !(more = stream.next()).empty();) {
    std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(more), kErrorTupleDeferred);
  }
  if (!ec && chunked) {
    std::tie(ec, n) =
        co_await asio::async_write(stream_, asio::buffer(kChunkTrailer), kErrorTupleDeferred);
  }
  co_return ec;
}

// Stops sending, then reads what the client still sends for a short while,
// so that closing does not reset the connection before the client has read
// the last reply. Over TLS the close_notify goes first, and the wait for the
// client's counts against the same while.
template <class Stream>
asio::awaitable<void> Connection<Stream>::lingerAndClose() {
  if constexpr (kTls) {
    setDeadline(kLingerSeconds);
    auto [ec] = co_await stream_.async_shutdown(kStreamToken<Stream>);
    if (!tcp_->is_open()) co_return;
  }
  co_await lingerOnSocket();
}

// The linger of lingerAndClose() on the TCP socket itself, whatever the
// stream over it.
template <class Stream>
asio::awaitable<void> Connection<Stream>::lingerOnSocket() {
  error_code ec;
  tcp_->shutdown(tcp::socket::shutdown_send, ec);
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
      auto [rec, n] = co_await tcp_->async_read_some(*space, kErrorTupleDeferred);
      if (rec) break;
      drained += n;
    }
  }
  tcp_->close(ec);
}

template <class Stream>
bool Connection<Stream>::requestArriving() {
  if (!tcp_->is_open()) return false;
  if constexpr (kTls) {
    // Records that OpenSSL holds already, read or not yet decrypted.
    if (stream_.holdsBytes()) return true;
  }
  error_code ec;
  return tcp_->available(ec) > 0 && !ec;
}

// The TLS handshake, within its own timeout. The first bytes are read from
// the TCP socket itself: a client that speaks plain HTTP gets a refusal it
// can read, and a TLS client's first bytes are handed to the handshake.
// False when the connection is over.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::handshake() {
  if constexpr (kTls) {
    setDeadline(timeouts_.handshakeSeconds);
    bool read = false;
    try {
      auto [ec, n] =
          co_await tcp_->async_read_some(buffer_.prepare(kSmallReadBytes), kErrorTupleDeferred);
      if (!ec) {
        buffer_.commit(n);
        read = true;
      }
    } catch (const BudgetExhausted&) {
      if (hub_.budget() != nullptr) noteBudgetReached(*hub_.budget());
    }
    if (!read) {
      close();
      co_return false;
    }
    // Every TLS connection opens with a handshake record.
    constexpr unsigned char kHandshakeRecord = 0x16;
    if (static_cast<const unsigned char*>(buffer_.data().data())[0] != kHandshakeRecord) {
      static constexpr std::string_view kPlainRefusal =
          "HTTP/1.1 400 Bad Request\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 59\r\n"
          "Connection: close\r\n"
          "\r\n"
          "400 Bad Request: this port speaks https; use https:// URLs\n";
      auto [ec, n] =
          co_await asio::async_write(*tcp_, asio::buffer(kPlainRefusal), kErrorTupleDeferred);
      if (!ec) {
        co_await lingerOnSocket();
      } else {
        close();
      }
      co_return false;
    }
    auto [ec, used] = co_await stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                                                       kStreamToken<Stream>);
    buffer_.consume(buffer_.size());
    if (ec) {
      close();
      co_return false;
    }
    co_return true;
  } else {
    co_return true;  // nothing to shake hands on
  }
}

// Waits, while idle, for the first bytes of the next request; false when the
// connection is over.
template <class Stream>
std::size_t Connection<Stream>::readNow(asio::mutable_buffer buffer, error_code& ec) {
  if constexpr (kTls) {
    return stream_.readNow(buffer, ec);
  } else {
    return tcp_->read_some(buffer, ec);
  }
}

template <class Stream>
auto Connection<Stream>::awaitRequest() -> asio::awaitable<Awaited> {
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
    if (hub_.draining() && !requestArriving()) co_return Awaited::kClose;
    setDeadline(timeouts_.idleSeconds);
    bool spent = false;
    try {
      idle_ = true;
      // What the peer sent already is read at once. Else the connection
      // parks: it gives back its read buffer (and, over TLS, Asio's buffers:
      // it keeps OpenSSL's state and the socket) and its coroutine frames
      // until the socket is readable.
      chargeActiveTlsState();
      error_code ec;
      const std::size_t n = readNow(buffer_.prepare(kSmallReadBytes), ec);
      if (n > 0) {
        buffer_.commit(n);
      } else if (ec != asio::error::would_block) {
        idle_ = false;
        co_return Awaited::kClose;
      } else if (parkStream()) {
        buffer_.shrink_to_fit();
        if constexpr (kTls) chargeTlsState(kTlsParkedBytes);
        co_return Awaited::kPark;  // still idle: a drain may close it
      } else {
        // Over TLS, part of a record waits in OpenSSL: the rest comes on
        // the stream.
        auto [rec, m] = co_await stream_.async_read_some(buffer_.prepare(kSmallReadBytes),
                                                         kStreamToken<Stream>);
        if (rec) {
          idle_ = false;
          co_return Awaited::kClose;
        }
        buffer_.commit(m);
      }
      idle_ = false;
    } catch (const BudgetExhausted&) {
      idle_ = false;
      spent = true;
    }
    if (spent) {
      const bool read = co_await readOnceBudgetAllows();
      if (!read) co_return Awaited::kClose;
    }
    setDeadline(timeouts_.requestSeconds);
  }
  if (storage_) {
    storage_->reset();  // the next of pipelined requests
  } else {
    storage_ = hub_.acquireStorage();
    if (!storage_) {
      const bool acquired = co_await waitForStorage();
      if (!acquired) co_return Awaited::kClose;
    }
  }
  continuePending_ = false;
  bodyCutOff_ = false;
  serverAnswered_ = false;
  co_return Awaited::kRequest;
}

template <class Stream>
bool Connection<Stream>::parkStream() {
  if constexpr (kTls) {
    return stream_.park();
  } else {
    return true;
  }
}

template <class Stream>
void Connection<Stream>::ended(Observer::Answer answer) {
  if (Observer* o = hub_.observer()) {
    o->requestEnded(request(), writer(), answer, std::chrono::steady_clock::now() - started_);
  }
}

// The slow paths of awaitRequest(), apart so that its frame, which every
// idle connection holds, stays small.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::readOnceBudgetAllows() {
  co_return co_await pauseForBudget() && co_await readMore() == Read::kData;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::waitForStorage() {
  do {
    if (!co_await pauseForBudget()) co_return false;
  } while (!(storage_ = hub_.acquireStorage()));
  co_return true;
}

// Makes the body ready for the handler: parsed at once when it came with the
// head, else read when the handler asks for it.
template <class Stream>
void Connection<Stream>::prepareBody() {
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
template <class Stream>
asio::awaitable<typename Connection<Stream>::Handled> Connection<Stream>::runHandler() {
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
    logLine("http: panic serving " + peerName(*tcp_) + ": " + e.what());
    co_return Handled::kClose;
  } catch (...) {
    logLine("http: panic serving " + peerName(*tcp_) + ": unknown exception");
    co_return Handled::kClose;
  }
  co_return Handled::kReply;
}

// Serves one request whose first bytes have arrived: reads it, refuses it
// or runs the handler, and sends the reply. Whether the connection stays
// open for the next request.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::serveOneRequest() {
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

template <class Stream>
auto Connection<Stream>::run() -> asio::awaitable<Ended> {
  if (!serving_) {
    if (!admitted_) {
      // The budget cannot take one more connection.
      if (hub_.budget() != nullptr) noteBudgetReached(*hub_.budget());
      close();
      co_return Ended::kClosed;
    }
    if constexpr (kTls) {
      if (!co_await handshake()) co_return Ended::kClosed;
    }
    serving_ = true;
  }
  for (;;) {
    const Awaited awaited = co_await awaitRequest();
    if (awaited == Awaited::kPark) co_return Ended::kParked;
    if (awaited == Awaited::kClose) break;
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
  if (!tcp_->is_open()) co_return Ended::kClosed;
  if (readToEnd_ && !kTls) {
    // Nothing of the client's is left unread: closing cannot reset the
    // connection under the reply. (A TLS connection says close_notify first.)
    close();
  } else {
    co_await lingerAndClose();
  }
  co_return Ended::kClosed;
}

namespace {

/// Serves `connection` until it is over or parks.
template <class Stream>
asio::awaitable<void> serveUntilIdle(std::unique_ptr<Connection<Stream>> connection) {
  Connection<Stream>& served = *connection;
  const auto ended = co_await served.run();
  if (ended == Connection<Stream>::Ended::kParked) Connection<Stream>::park(std::move(connection));
}

}  // namespace

template <class Stream>
void Connection<Stream>::park(std::unique_ptr<Connection> self) {
  tcp::socket& socket = *self->tcp_;
  socket.async_wait(tcp::socket::wait_read, [self = std::move(self)](error_code) mutable {
    // Served again whether bytes came or the socket was closed: run() finds
    // out which.
    const auto executor = self->tcp_->get_executor();
    asio::co_spawn(executor, serveUntilIdle(std::move(self)), logConnectionFailure);
  });
}

void logConnectionFailure(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    logLine("http: connection task failed: " + messageOf(e));
  } catch (...) {
    // Nothing more can be said: the connection is closed already.
  }
}

template class Connection<tcp::socket>;
template class Connection<TlsStream>;

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler,
                                      ConnectionHub& hub, Timeouts timeouts) {
  co_await serveUntilIdle(
      std::make_unique<Connection<tcp::socket>>(std::move(socket), handler, hub, timeouts));
}

asio::awaitable<void> serveTlsConnection(tcp::socket socket, std::shared_ptr<ssl::context> context,
                                         const Handler& handler, ConnectionHub& hub,
                                         Timeouts timeouts) {
  co_await serveUntilIdle(std::make_unique<Connection<TlsStream>>(
      TlsStream(std::move(socket), std::move(context)), handler, hub, timeouts));
}

}  // namespace http