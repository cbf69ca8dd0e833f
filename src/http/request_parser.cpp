// The request parser's callbacks, and the statuses that refuse what it parsed.
#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "http/ascii.h"

namespace http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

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

}  // namespace

RequestParser::RequestParser(Request& request) : request_(request) {
  header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, text method, text target, int version,
                                    error_code&) {
  request_.setRequestLine(method, target, version);
}

void RequestParser::on_field_impl(bhttp::field name, text nameText, text value, error_code& ec) {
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

std::size_t RequestParser::on_body_impl(text body, error_code& ec) {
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

void RequestParser::on_chunk_header_impl(std::uint64_t, text extensions, error_code& ec) {
  if (extensions.size() > kMaxChunkLineBytes) ec = bhttp::error::bad_chunk_extension;
}

int headErrorStatus(const error_code& ec, std::string_view unparsed) {
  if (!ec || ec == bhttp::error::need_more) return 0;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version && namesOtherVersion(unparsed)) return 505;
  return 400;
}

int refusalStatus(const RequestParser& parser, Request& request) {
  const std::string_view expect = parser.hasExpect ? request.header("Expect") : std::string_view();
  const auto contentLength = parser.content_length();
  if (request.version() / 10 != 1) return 505;
  if (parser.hostCount > 1 || (request.version() >= 11 && parser.hostCount == 0)) return 400;
  if (!request.splitTarget()) return 400;
  if (!expect.empty() && !equalsIgnoreCase(expect, "100-continue")) return 417;
  if (contentLength && *contentLength > kMaxBodyBytes) return 413;
  return 0;
}

}  // namespace http
