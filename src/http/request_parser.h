// The request parser: Beast's parser storing what it reads straight into a
// Request, with the limits on heads, bodies and chunk framing, and the
// statuses that refuse what it parsed.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/limits.h"
#include "http/request.h"

namespace http {

/// Beast's request parser, storing what it parses straight into a Request.
/// The head is held to kMaxHeadBytes (its caller lowers the limit by what it
/// fed from earlier reads), the body to kMaxBodyBytes, a chunk-size line to
/// kMaxChunkLineBytes and a trailer to what the head left of its limit.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request);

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
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, text method, text target, int version,
                       error_code&) override;
  void on_response_impl(int, text, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, text nameText, text value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(text body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, text extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, text body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
};

/// The status that refuses a head on which the parser stopped with `ec`,
/// `unparsed` being the bytes it left unconsumed: 431 for a head past its
/// limit, 505 for a version this server does not speak, 400 for anything
/// else malformed; 0 when there was no error or the parser needs more bytes.
int headErrorStatus(const boost::system::error_code& ec, std::string_view unparsed);

/// The status that refuses a request whose head `parser` has read whole into
/// `request`, or 0: 505, 400 (Host fields, the target), 417 or 413.
int refusalStatus(const RequestParser& parser, Request& request);

}  // namespace http
