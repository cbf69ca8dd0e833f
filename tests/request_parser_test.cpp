// The request parser on bytes, without a socket: what it reads into a
// Request, and the statuses that refuse what it cannot take.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "http/limits.h"
#include "http/request.h"
#include "http/request_parser.h"

namespace {

/// What parsing one request gave: 0 and the request's parts, or the status
/// that refuses it (for a body, as the connection answers the parser's
/// error: 413 past the body limit, 400 for broken framing); -1 while the
/// bytes end before the request does.
struct Parsed {
  int status = 0;
  std::string method{};
  std::string target{};
  std::string body{};
};

Parsed parse(std::string_view bytes) {
  http::Request request;
  http::RequestParser parser(request);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  Parsed parsed;
  if ((parsed.status = http::headErrorStatus(ec, bytes.substr(used))) != 0) return parsed;
  if (!parser.is_header_done()) return {-1};
  if ((parsed.status = http::refusalStatus(parser, request)) != 0) return parsed;
  parsed.method = request.method();
  parsed.target = request.target();
  bytes.remove_prefix(used);
  parser.eager(true);
  while (!parser.is_done() && !bytes.empty()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == boost::beast::http::error::body_limit) return {413};
    if (ec && ec != boost::beast::http::error::need_more) return {400};
    if (n == 0) break;
    bytes.remove_prefix(n);
  }
  if (!parser.is_done()) return {-1};
  const http::CountedBytes& body = request.bodyBuffer();
  parsed.body.assign(body.data(), body.size());
  return parsed;
}

TEST(RequestParser, Table) {
  const std::string largeField = "X-Large: " + std::string(http::kMaxHeadBytes, 'v') + "\r\n";
  const std::string largeBody(http::kMaxBodyBytes + 1, 'b');
  const std::string longExtension(http::kMaxChunkLineBytes + 1, 'e');
  const struct Case {
    std::string bytes;
    Parsed want;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", {0, "GET", "/a?b=1", ""}},
      {"GET / HTTP/1.0\r\n\r\n", {0, "GET", "/", ""}},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {0, "OPTIONS", "*", ""}},
      {"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {0, "POST", "/c", "abc"}},
      {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer: t\r\n\r\n",
       {0, "POST", "/c", "abcde"}},
      {"POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz",
       {0, "POST", "/c", "z"}},
      // Not all there yet.
      {"GET / HTTP/1.1\r\nHost: x\r\n", {-1}},
      {"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", {-1}},
      // Refused in the head.
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", {505}},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + largeField + "\r\n", {431}},
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"HTTP/1.1 200 OK\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {400}},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", {417}},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(http::kMaxBodyBytes + 1) +
           "\r\n\r\n",
       {413}},
      // Refused in the body.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           (std::stringstream() << std::hex << largeBody.size()).str() + "\r\n" + largeBody +
           "\r\n0\r\n\r\n",
       {413}},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longExtension +
           "\r\na\r\n0\r\n\r\n",
       {400}},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {400}},
  };
  for (const Case& c : cases) {
    const Parsed got = parse(c.bytes);
    const std::string shown = c.bytes.substr(0, 80);
    EXPECT_EQ(got.status, c.want.status) << shown;
    EXPECT_EQ(got.method, c.want.method) << shown;
    EXPECT_EQ(got.target, c.want.target) << shown;
    EXPECT_EQ(got.body, c.want.body) << shown;
  }
}

}  // namespace
