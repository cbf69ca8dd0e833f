// An incoming request as a handler sees it, and where its body and peer come from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/budget.h"
#include "http/limits.h"

namespace http {

/// Where a request's body comes from when it is not already in memory: the
/// connection that is reading the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// Reads the rest of the body into the request's body buffer. When the
  /// peer goes away before the body's end, the buffer keeps what arrived.
  virtual boost::asio::awaitable<void> readRest() = 0;
};

/// Who sent a request: the connection's peer, looked up when a handler asks.
class PeerSource {
 public:
  virtual ~PeerSource() = default;
  /// The peer's address; unspecified when it cannot be read.
  virtual boost::asio::ip::address peerAddress() = 0;
};

/// An incoming request as a handler sees it: the request line, the header
/// fields and a body that is read on demand.
class Request {
 public:
  /// Storage counted on `account` (nowhere when it is null).
  explicit Request(Account* account = nullptr);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view method() const { return view(method_); }
  /// The request-target exactly as received.
  std::string_view target() const { return view(target_); }
  /// The percent-decoded path of the target ("" for "*" and authority forms).
  std::string_view path() const { return decoded_ ? std::string_view(path_) : view(rawPath_); }
  /// The raw query, without the "?".
  std::string_view query() const { return view(query_); }
  /// Whether the target had a "?" (the query may still be empty).
  bool hasQuery() const { return hasQuery_; }
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }

  /// The first value of the named field (ASCII case-insensitive name), or ""
  /// when the field is missing.
  std::string_view header(std::string_view name) const;

  /// Every value of the named field (ASCII case-insensitive name), in the
  /// order received, passed to `f`.
  template <class F>
  void forEachValue(std::string_view name, F&& f) const {
    for (const Field& field : fields_) {
      if (sameName(view(field.name), name)) f(view(field.value));
    }
  }

  /// The address of the peer that sent the request; unspecified when no
  /// connection says (a request made by hand).
  boost::asio::ip::address peer() const {
    return peer_ != nullptr ? peer_->peerAddress() : boost::asio::ip::address();
  }

  /// Reads the body to its end and returns it; a body cut off by the peer
  /// gives what arrived. Later calls return the same bytes. The connection
  /// throws from here when the body is too large or its framing is broken.
  boost::asio::awaitable<std::string_view> readBody();

  // Filling in, used by the connection and by tests.
  /// Forgets the request, keeping each buffer's storage for the next one
  /// unless it is larger than `keep`.
  void clear(std::size_t keep = kKeptBufferBytes);
  void setRequestLine(std::string_view method, std::string_view target, int version);
  /// Splits the target into its decoded path and raw query; false when the
  /// target is not one a request may have.
  bool splitTarget();
  void addHeader(std::string_view name, std::string_view value);
  /// A body that is fully in memory already.
  void setBody(std::string_view body);
  /// A body that `source` reads when a handler asks for it.
  void setBodySource(BodySource* source) { source_ = source; }
  /// Where peer() asks; forgotten by clear().
  void setPeerSource(PeerSource* peer) { peer_ = peer; }
  /// Where the connection puts body bytes as they arrive.
  CountedBytes& bodyBuffer() { return body_; }
  /// Makes room for `bytes` more of head text, and for `bytes` more of body
  /// (up to the largest body), so that filling them in allocates nothing
  /// more. May throw BudgetExhausted, changing nothing.
  void reserveHead(std::size_t bytes) { store_.reserve(store_.size() + bytes); }
  /// Head text, and body bytes, that fit without more storage.
  std::size_t headRoom() const { return store_.capacity() - store_.size(); }
  std::size_t bodyRoom() const { return body_.capacity() - body_.size(); }
  void reserveBody(std::size_t bytes);
  /// Says that the body buffer already holds the whole body.
  void markBodyComplete() { bodyComplete_ = true; }
  /// Bytes of storage kept for the next request, also after clear().
  std::size_t heldBytes() const;

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Field {
    Span name;
    Span value;
  };
  std::string_view view(Span s) const { return {store_.data() + s.offset, s.size}; }
  Span keep(std::string_view text);
  static bool sameName(std::string_view a, std::string_view b);

  CountedBytes store_;  // backing bytes of every Span, reused from request to request
  Span method_, target_, query_;
  // The path of the target when it holds no escape: the decoded path is the
  // raw one, and needs no storage of its own.
  Span rawPath_;
  // Decoded apart from store_: decoding must not move the bytes that views of
  // the target and the header values, taken before, point into.
  CountedBytes path_;
  bool decoded_ = false;  // path_, not rawPath_, holds the path
  bool hasQuery_ = false;
  int version_ = 11;
  std::vector<Field, Counted<Field>> fields_;
  CountedBytes body_;
  BodySource* source_ = nullptr;
  PeerSource* peer_ = nullptr;
  bool bodyComplete_ = true;
};

}  // namespace http
