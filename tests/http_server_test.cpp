// The HTTP server and router over real sockets: framing, keep-alive, limits
// and failures, asserted on the bytes of whole replies.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/limits.h"
#include "http/router.h"
#include "support/ipv6.h"
#include "support/sanitized.h"
#include "support/test_server.h"
#include "support/wire.h"

using testing_support::exchange;
using testing_support::maskDate;
using testing_support::replyBody;
using testing_support::TestServer;
using testing_support::WireClient;

namespace {

boost::asio::awaitable<void> echo(http::ResponseWriter& w, http::Request& r) {
  const std::string_view body = co_await r.readBody();
  w.setHeader("Content-Type", "text/plain");
  w.write(body);
}

boost::asio::awaitable<void> big(http::ResponseWriter& w, http::Request&) {
  w.setHeader("Content-Type", "text/plain");
  w.write(std::string(5000, 'x'));
  co_return;
}

boost::asio::awaitable<void> exact(http::ResponseWriter& w, http::Request&) {
  w.setHeader("Content-Type", "text/plain");
  w.write(std::string(2048, 'y'));
  co_return;
}

boost::asio::awaitable<void> nothing(http::ResponseWriter&, http::Request&) {
  co_return;
}

boost::asio::awaitable<void> panic(http::ResponseWriter& w, http::Request&) {
  w.write("never sent");
  throw std::runtime_error("boom");
  co_return;
}

boost::asio::awaitable<void> headers(http::ResponseWriter& w, http::Request&) {
  w.addHeader("x-b", "2");
  w.addHeader("X-A", "1");
  w.addHeader("x-b", "3");
  w.addHeader("Access-Control-Allow-Origin", "*");
  w.setHeader("Content-Type", "application/json");
  w.write("{}");
  co_return;
}

http::Router& sharedRouter();

#ifdef TAVLORA_WIRE_OVER_TLS
constexpr bool kOverTls = true;
#else
constexpr bool kOverTls = false;
#endif

class ServerTest : public ::testing::Test {
 protected:
  static http::Router& router() { return sharedRouter(); }
  TestServer server{router().handler()};
  unsigned short port() const { return server.port(); }
};

http::Router& sharedRouter() {
  static http::Router r = [] {
    http::Router router;
    router.handle("/echo", echo);
    router.handle("/big", big);
    router.handle("/exact", exact);
    router.handle("/nothing", nothing);
    router.handle("/panic", panic);
    router.handle("/headers", headers);
    return router;
  }();
  return r;
}

struct Case {
  const char* name;
  std::string request;
  std::string reply;  // with the Date value masked
  bool closes;        // the server closes the connection after the reply
};

std::string text(std::string_view head, std::string_view body = "") {
  return std::string(head) + std::string(body);
}

const std::string kBig(5000, 'x');

TEST_F(ServerTest, WholeReplies) {
  const Case cases[] = {
      {"empty body gets the plain text type", "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"body by content-length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
       "5\r\n\r\nhello",
       false},
      {"chunked request body",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
       "5\r\n\r\nabcde",
       false},
      {"no length means an empty body, also for POST", "POST /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false},
      {"headers sorted by name, one line per value", "GET /headers HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
       "X-A: 1\r\nX-B: 2\r\nX-B: 3\r\nDate: <date>\r\nContent-Length: 2\r\n\r\n{}",
       false},
      {"2048 bytes still get a length", "GET /exact HTTP/1.1\r\nHost: a\r\n\r\n",
       text("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
            "2048\r\n\r\n",
            std::string(2048, 'y')),
       false},
      {"a longer body goes chunked to HTTP/1.1", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n",
       text("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: "
            "chunked\r\n\r\n"
            "1388\r\n",
            kBig + "\r\n0\r\n\r\n"),
       false},
      {"and delimited by the close to HTTP/1.0",
       "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       text("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n", kBig), true},
      {"HTTP/1.0 closes by default", "GET /nothing HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"HTTP/1.0 keep-alive with a known length",
       "GET /nothing HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n",
       false},
      {"HTTP/1.1 asking to close", "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       true},
      {"HEAD gets the headers of GET without the body", "HEAD /headers HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
       "X-A: 1\r\nX-B: 2\r\nX-B: 3\r\nDate: <date>\r\nContent-Length: 2\r\n\r\n",
       false},
      {"HEAD of a long body: the framing of GET", "HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       false},
      {"and to HTTP/1.0", "HEAD /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n", true},
      {"not found", "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not "
       "found\n",
       false},
      {"a trailing slash does not match", "GET /echo/ HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not "
       "found\n",
       false},
      {"letter case counts", "GET /Echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not "
       "found\n",
       false},
      {"a percent escape is decoded before matching",
       "POST /%65cho HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nok",
       false},
      {"the query plays no part",
       "POST /echo?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nok",
       false},
      {"absolute form",
       "POST http://example.com/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nok",
       false},
      {"GET of an unclean path: redirect with an anchor", "GET //echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
       "/echo\r\n"
       "Date: <date>\r\nContent-Length: 39\r\n\r\n<a href=\"/echo\">Moved Permanently</a>.\n",
       false},
      {"HEAD of an unclean path: the same headers", "HEAD /a/../echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
       "/echo\r\n"
       "Date: <date>\r\nContent-Length: 39\r\n\r\n",
       false},
      {"POST of an unclean path keeps the query, empty body",
       "POST /./x/./echo?q=1&r HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /x/echo?q=1&r\r\nDate: "
       "<date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"the clean path is escaped again in the location",
       "POST //a%20b%3F HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a%20b%3F\r\nDate: <date>\r\nContent-Length: "
       "0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"target * is refused", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"target * over HTTP/1.0 closes without the header",
       "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"OPTIONS * is answered by the server", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"HTTP/1.1 without Host", "GET /nothing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request",
       true},
      {"HTTP/1.0 needs no Host", "GET /nothing HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"an unknown expectation",
       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
       "<date>\r\n"
       "Content-Length: 22\r\nConnection: close\r\n\r\n417 Expectation Failed",
       true},
      {"a body over the limit by its length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 28\r\nConnection: close\r\n\r\n413 Request Entity Too "
       "Large",
       true},
      {"an unsupported HTTP version", "GET /nothing HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not "
       "Supported",
       true},
      {"a minor version this server does not speak", "GET /nothing HTTP/1.2\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not "
       "Supported",
       true},
      // Refused before any handler runs: still no body after the head of a HEAD reply.
      {"HEAD with an unknown expectation", "HEAD /echo HTTP/1.1\r\nHost: a\r\nExpect: foo\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
       "<date>\r\nContent-Length: 22\r\nConnection: close\r\n\r\n",
       true},
      {"HEAD without Host", "HEAD /echo HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n",
       true},
      {"HEAD with a bad percent escape", "HEAD /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n",
       true},
      {"HEAD with a body over the limit",
       "HEAD /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 28\r\nConnection: close\r\n\r\n",
       true},
      {"HEAD with a malformed field", "HEAD /echo HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n",
       true},
      {"HEAD with a head over the limit",
       "HEAD /echo HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(1052672, 'p') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nDate: <date>\r\nContent-Length: 35\r\nConnection: close\r\n\r\n",
       true},
      // Every Connection line counts; the request after one that closes is never served.
      {"keep-alive, then close on a second line",
       "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"
       "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       true},
      {"close in a list on a second line",
       "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: x-a\r\nConnection: x-b, Close\r\n\r\n"
       "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       true},
      {"HTTP/1.0 keep-alive on a second line",
       "GET /nothing HTTP/1.0\r\nConnection: x-a\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n",
       false},
      {"HTTP/1.0 with a chunked body closes, keep-alive or not",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\nGET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
       "2\r\n\r\nhi",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient client(port());
    client.send(c.request);
    const bool head = c.request.starts_with("HEAD ");
    EXPECT_EQ(maskDate(client.readReply(std::chrono::seconds(5), head)), c.reply);
    EXPECT_EQ(client.closedByPeer(std::chrono::milliseconds(c.closes ? 3000 : 100)), c.closes);
  }
}

// Requests the server cannot read: 400 and the close.
TEST_F(ServerTest, UnreadableRequestsAreRefusedAndClosed) {
  const std::pair<const char*, std::string> cases[] = {
      {"garbage request line", "HELLO\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29)},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n"},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"an unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"a chunk size that overflows",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000000000000002\r\nab\r\n0\r\n\r\n"},
      {"a chunk size that is not hexadecimal",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"a bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a target that is no path", "GET abc HTTP/1.1\r\nHost: a\r\n\r\n"},
      // Not another version: bytes that are no version where it must stand.
      {"a space inside the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a space inside the target, then a version not spoken",
       "GET /a b HTTP/2.0\r\nHost: a\r\n\r\n"},
      {"bytes after the version", "GET / HTTP/1.1x\r\nHost: a\r\n\r\n"},
      {"a version of two digits", "GET / HTTP/12.0\r\nHost: a\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    WireClient client(port());
    client.send(request);
    const std::string reply = client.readReply();
    EXPECT_EQ(reply.substr(0, 25), "HTTP/1.1 400 Bad Request\r") << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.closedByPeer());
  }
  // The server is still there.
  EXPECT_EQ(exchange(port(), "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n").substr(0, 15),
            "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, HeadLimitCountsTheWholeHead) {
  // Heads of exactly the limit are read, one byte more is 431 and the close,
  // whichever of its lines are long: lines the parser took from an earlier
  // read count too.
  constexpr std::size_t kLimit = 1052672;
  const struct {
    const char* name;
    std::string prefix;  // padded to the head's size with 'p', then `suffix`
    std::string suffix;
  } layouts[] = {
      {"a long target", "GET /nothing?", " HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a long last field", "GET /nothing HTTP/1.1\r\nHost: a\r\nX-Pad: ", "\r\n\r\n"},
      {"a long line, then a long field",
       "GET /nothing?" + std::string(1000, 'q') + " HTTP/1.1\r\nHost: a\r\nX-Pad: ", "\r\n\r\n"},
  };
  for (const auto& layout : layouts) {
    for (const std::size_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(size) + " bytes");
      WireClient client(port());
      client.send(layout.prefix +
                  std::string(size - layout.prefix.size() - layout.suffix.size(), 'p') +
                  layout.suffix);
      const std::string reply = client.readReply();
      if (size == kLimit) {
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply.substr(0, 200);
      } else {
        EXPECT_EQ(reply.substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r")
            << reply.substr(0, 200);
        EXPECT_TRUE(client.closedByPeer());
      }
    }
  }
  // The server is still there.
  EXPECT_EQ(exchange(port(), "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n").substr(0, 15),
            "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefused) {
  WireClient client(port());
  client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  for (int i = 0; i < 17; ++i) client.send(chunk);
  const std::string reply = client.readReply();
  EXPECT_EQ(reply.substr(0, 38), "HTTP/1.1 413 Request Entity Too Large\r");
  EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(client.closedByPeer());
}

// What the parser holds unconsumed inside a chunked body has limits of its
// own: a chunk-size line with its extensions, and the trailer, which counts
// against the head's limit. Past them: 400 and the close, whether the
// handler reads the body or the server discards it.
TEST_F(ServerTest, ChunkSizeLinesAndTrailersHaveLimits) {
  const std::string head = " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string body;
    bool refused;
  } cases[] = {
      {"extensions up to the limit", "2;" + std::string(4095, 'e') + "\r\nhi\r\n0\r\n\r\n", false},
      {"extensions past the limit", "2;" + std::string(4096, 'e') + "\r\nhi\r\n0\r\n\r\n", true},
      {"a last chunk's extensions past the limit",
       "2\r\nhi\r\n0;" + std::string(4096, 'e') + "\r\n\r\n", true},
      {"a chunk-size line without end", "2;" + std::string(70000, 'e'), true},
      {"a second chunk-size line without end", "2\r\nhi\r\n1;" + std::string(70000, 'e'), true},
      {"a trailer well under the limit",
       "2\r\nhi\r\n0\r\nX-T: " + std::string(100000, 't') + "\r\n\r\n", false},
      {"a trailer past the head's limit",
       "2\r\nhi\r\n0\r\nX-T: " + std::string(1052672, 't') + "\r\n\r\n", true},
      {"many trailer lines past the head's limit",
       [] {
         std::string body = "2\r\nhi\r\n0\r\n";
         for (int i = 0; i < 100000; ++i) body += "X-T: tttt\r\n";
         return body + "\r\n";
       }(),
       true},
      {"a trailer without end", "2\r\nhi\r\n0\r\nX-T: " + std::string(1100000, 't'), true},
  };
  for (const char* path : {"/echo", "/nope"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      WireClient client(port());
      client.send("POST " + std::string(path) + head + c.body);
      const std::string reply = client.readReply();
      if (c.refused) {
        EXPECT_EQ(reply.substr(0, 25), "HTTP/1.1 400 Bad Request\r") << reply.substr(0, 100);
        EXPECT_TRUE(client.closedByPeer());
      } else if (std::string_view(path) == "/echo") {
        EXPECT_EQ(replyBody(reply), "hi");
      } else {
        EXPECT_EQ(reply.substr(0, 22), "HTTP/1.1 404 Not Found") << reply.substr(0, 100);
      }
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  WireClient client(port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\none"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\ntwo"
      "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nthree");
  EXPECT_EQ(replyBody(client.readReply()), "one");
  EXPECT_EQ(replyBody(client.readReply()), "two");
  EXPECT_EQ(replyBody(client.readReply()), "404 page not found\n");
  EXPECT_EQ(replyBody(client.readReply()), "three");
  EXPECT_FALSE(client.closedByPeer(std::chrono::milliseconds(100)));
}

TEST_F(ServerTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  WireClient client(port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(client.readReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("body");
  EXPECT_EQ(replyBody(client.readReply()), "body");

  // A handler that never reads the body gets no interim reply; the
  // connection closes since the body may never come.
  WireClient other(port());
  other.send("POST /nope HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  const std::string reply = other.readReply();
  EXPECT_EQ(reply.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);

  // A client that sent its body without waiting keeps its connection: the
  // body that has arrived is dropped, plain or chunked.
  for (const char* framing : {"Content-Length: 4\r\n\r\nbody",
                              "Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(framing);
    WireClient eager(port());
    eager.send(std::string("POST /nope HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n") + framing +
               "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nnext");
    const std::string first = eager.readReply();
    EXPECT_EQ(first.substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(first.find("Connection: close\r\n"), std::string::npos) << first;
    EXPECT_EQ(replyBody(eager.readReply()), "next");
  }
}

TEST_F(ServerTest, UnreadBodyIsDiscardedOrClosesTheConnection) {
  WireClient client(port());
  const std::string small(262143, 's');
  client.send("POST /nope HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(small.size()) +
              "\r\n\r\n" + small);
  client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nnext");
  EXPECT_EQ(client.readReply().substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(replyBody(client.readReply()), "next");

  WireClient large(port());
  large.send("POST /nope HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n");
  const std::string reply = large.readReply();
  EXPECT_EQ(reply.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(large.closedByPeer());
}

TEST_F(ServerTest, SmuggledRequestInsideABodyNeverRuns) {
  WireClient client(port());
  const std::string inner = "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n";
  client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(inner.size()) +
              "\r\n\r\n" + inner);
  EXPECT_EQ(replyBody(client.readReply()), inner);
  EXPECT_FALSE(client.closedByPeer(std::chrono::milliseconds(200)));
}

// After an error reply the server shuts its sending side and reads what the
// client still sends before it closes: closing with bytes unread would reset
// the connection and throw away what still waits to be sent, the error reply
// among it. A small receive window keeps the earlier replies waiting.
TEST_F(ServerTest, ErrorReplyReachesAClientThatKeepsSending) {
  WireClient client(port(), false, 4096);
  constexpr int kReplies = 40;
  std::string requests;
  for (int i = 0; i < kReplies; ++i) requests += "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  requests += "GET /big HTTP/1.1\r\nHost : a\r\n\r\n" + std::string(100000, 'x');
  std::thread sender([&] { client.send(requests); });
  const std::string received = client.readToClose(std::chrono::seconds(10));
  sender.join();

  std::size_t replies = 0;
  for (std::size_t at = 0; (at = received.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos;
       ++at) {
    ++replies;
  }
  EXPECT_EQ(replies, static_cast<std::size_t>(kReplies));
  const std::size_t last = received.rfind("HTTP/1.1 ");
  EXPECT_EQ(last == std::string::npos ? "" : received.substr(last, 24), "HTTP/1.1 400 Bad Request");
}

TEST_F(ServerTest, PanicClosesOnlyItsConnection) {
  WireClient keep(port());
  testing::internal::CaptureStderr();
  WireClient client(port());
  client.send("GET /panic HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client.readToClose(), "");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
  // The log line starts with the local date and time.
  EXPECT_EQ(log.size() > 20 ? log[4] : ' ', '/');
  keep.send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(keep.readReply().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, OneListenerServesIPv4AndIPv6) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    // A host without IPv6 gets an IPv4 listener only.
    if (ipv6 && !testing_support::hostHasIpv6()) continue;
    WireClient client(port(), ipv6);
    client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(replyBody(client.readReply()), "hi");
  }
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      WireClient client(port());
      for (int i = 0; i < 50; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        if (replyBody(client.readReply()) == body) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 400);
}

// A burst of new connections is spread over the loops, however quickly the
// loops that are awake take them: kept alive, connections piled on some loops
// would leave the other loops' cores idle for as long as they last.
TEST(ConnectionsOfABurst, AreSpreadOverTheLoops) {
  constexpr unsigned kLoops = 4;
  constexpr std::size_t kConnections = 64;
  TestServer server(sharedRouter().handler(), kLoops);
  std::vector<std::unique_ptr<WireClient>> clients;
  for (std::size_t c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<WireClient>(server.port()));
    clients.back()->send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
  }
  for (auto& client : clients) ASSERT_EQ(replyBody(client->readReply()), "hi");
  const std::vector<std::size_t> counts = server.server().connectionsPerLoop();
  std::string shown;
  std::size_t total = 0;
  for (const std::size_t n : counts) {
    shown += " " + std::to_string(n);
    total += n;
  }
  ASSERT_EQ(counts.size(), kLoops);
  EXPECT_EQ(total, kConnections) << "per loop:" << shown;
  for (const std::size_t n : counts)
    EXPECT_GE(n, kConnections / kLoops / 2) << "per loop:" << shown;
}

// Connections of one loop that reply in the same wake-up all go on, round
// after round, however many replied at once: a loop with few connections
// reads each one's next request right after its reply, a busy loop reads
// them together once the wake-up and the loop's next passes are served.
TEST(OneLoopConnections, ThatReplyTogetherAllGoOn) {
  for (const std::size_t count : {std::size_t{8}, http::kDeferredReadConnections + 8}) {
    SCOPED_TRACE(std::to_string(count) + " connections");
    TestServer server(sharedRouter().handler(), 1);
    std::vector<std::unique_ptr<WireClient>> clients;
    for (std::size_t c = 0; c < count; ++c) {
      clients.push_back(std::make_unique<WireClient>(server.port()));
    }
    for (int round = 0; round < 20; ++round) {
      for (std::size_t c = 0; c < clients.size(); ++c) {
        const std::string body = std::to_string(round) + "-" + std::to_string(c);
        clients[c]->send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
      }
      for (std::size_t c = 0; c < clients.size(); ++c) {
        ASSERT_EQ(replyBody(clients[c]->readReply()),
                  std::to_string(round) + "-" + std::to_string(c))
            << "round " << round << ", connection " << c;
      }
    }
  }
}

}  // namespace

namespace {

// One event loop with its connection list, serving the shared router on a
// loopback port, so that a test can look at the loop's spare request storage.
class OneLoop {
 public:
  OneLoop() {
    boost::asio::co_spawn(context_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~OneLoop() {
    context_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::size_t spareBytes() {
    std::promise<std::size_t> bytes;
    boost::asio::post(context_, [&] { bytes.set_value(connections_.spareBytes()); });
    return bytes.get_future().get();
  }
  /// The spare bytes once they have not changed for a tenth of a second: a
  /// connection gives its storage back just after its reply has gone out.
  std::size_t settledSpareBytes() {
    std::size_t bytes = spareBytes();
    for (int same = 0, polls = 0; same < 10 && polls < 500; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::size_t now = spareBytes();
      same = now == bytes ? same + 1 : 0;
      bytes = now;
    }
    return bytes;
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(context_,
                            http::serveConnection(std::move(socket), handler_, connections_),
                            boost::asio::detached);
    }
  }

  const http::OverloadReply overload_ = testing_support::kServiceOverload;
  http::ConnectionHub connections_{overload_};  // outlives the connections the context destroys
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_{context_,
                                           {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  http::Handler handler_ = sharedRouter().handler();
  std::thread thread_;
};

// Request storage waits in a pool between requests. Connections that made
// large requests (a big body, many fields) and then went idle must leave no
// large storage there, while small requests still find it.
TEST(SpareRequestStorage, LargeRequestsLeaveOnlySmallSpares) {
  if (kOverTls) GTEST_SKIP() << "serves plain connections on a loop of its own";
  OneLoop loop;
  constexpr int kConnections = 8;
  std::string fields;
  for (int i = 0; i < 4000; ++i) fields += "X-F: v\r\n";
  const std::string body(1048576, 'b');
  const std::string large = "POST /echo HTTP/1.1\r\nHost: a\r\n" + fields +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string small = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok";

  for (const std::string* request : {&large, &small}) {
    SCOPED_TRACE(request == &large ? "large requests" : "small requests");
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<WireClient>(loop.port()));
      clients.back()->send(*request);
    }
    for (auto& client : clients) {
      ASSERT_EQ(client->readReply().substr(0, 15), "HTTP/1.1 200 OK");
    }
    // Every connection is idle again and has given its storage back.
    const std::size_t spare = loop.settledSpareBytes();
    EXPECT_GT(spare, 0u);
    EXPECT_LE(spare, kConnections * http::kMaxSpareRequestStorageBytes);
  }
}

// Timeouts shortened to a second, so that the test can watch them act.
TEST(ServerTimeouts, IdleAndSlowConnectionsAreClosed) {
  TestServer server(sharedRouter().handler(), 1, http::Timeouts{1, 1});
  // A sanitized build beside a full suite of other tests can fall far behind.
  const auto within = std::chrono::milliseconds(testing_support::kSanitized ? 10000 : 4000);

  WireClient idle(server.port());
  EXPECT_TRUE(idle.closedByPeer(within));

  // Bytes that keep trickling in do not keep a request alive.
  WireClient slow(server.port());
  const std::string head = "GET /nothing HTTP/1.1\r\nHost: a\r\nX-Slow: ";
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    slow.send(head.substr(0, std::min<std::size_t>(head.size(), static_cast<std::size_t>(i) + 1)));
    closed = slow.closedByPeer(std::chrono::milliseconds(150));
  }
  EXPECT_TRUE(closed);

  // After a reply, the connection is idle again.
  WireClient served(server.port());
  served.send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(served.readReply().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(served.closedByPeer(within));
}

}  // namespace

namespace {

http::ServerOptions budgetOptions(std::size_t clientBytes) {
  http::ServerOptions options;
  options.threads = 1;
  options.clientBytes = clientBytes;
  return options;
}

const std::string kOverload =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
    "Date: <date>\r\nContent-Length: 29\r\nConnection: close\r\n\r\n";

// A request that needs more of the client-bytes budget than there is gets the
// overload reply and the close; the bytes come back to the budget afterwards.
TEST(ClientBytesBudget, RequestsThatCannotBeHeldAreRefusedWith503) {
  // The refusal ends with a reset while the client still writes; a TLS
  // client whose write failed reads nothing after it.
  if (kOverTls) GTEST_SKIP() << "reads a reply after a failed write";
  TestServer server(sharedRouter().handler(), budgetOptions(512 * 1024));
  const std::string body(600000, 'b');
  const std::string echo =
      " /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::size_t idle = server.server().clientBytesInUse();
  testing::internal::CaptureStderr();
  // A body, and a head that the budget could never hold, whatever others
  // give back.
  const std::string largeHead =
      " /nothing HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(600000, 'p') + "\r\n\r\n";
  for (const std::string& request :
       {"POST" + echo + body, "HEAD" + echo + body, "GET" + largeHead, "HEAD" + largeHead}) {
    SCOPED_TRACE(request.substr(0, 14));
    WireClient client(server.port());
    client.send(request);
    const bool head = request.starts_with("HEAD");
    EXPECT_EQ(maskDate(client.readReply(std::chrono::seconds(5), head)),
              kOverload + (head ? "" : R"({"state":"unavailable_error"})"));
    EXPECT_TRUE(client.closedByPeer());
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // One line, the first time only.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("http: client bytes budget of 524288 bytes reached"), std::string::npos)
      << log;
  // A request that fits is served, and the refused ones hold nothing.
  EXPECT_EQ(replyBody(exchange(server.port(),
                               "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nfits")),
            "fits");
  // (Request storage kept in the pool stays charged.)
  const std::size_t kept = idle + 4 * http::kRequestStorageAllowanceBytes;
  for (int i = 0; i < 300 && server.server().clientBytesInUse() > kept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(server.server().clientBytesInUse(), kept);

  // The overload reply is the server's option.
  http::ServerOptions options = budgetOptions(512 * 1024);
  options.overload = {"text/plain; charset=utf-8", "busy"};
  TestServer other(sharedRouter().handler(), options);
  testing::internal::CaptureStderr();
  const std::string reply = maskDate(exchange(other.port(), "POST" + echo + body));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Retry-After: 1\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
}

// A head that the budget cannot let grow waits, reading nothing, until
// other connections give their bytes back; small requests are served
// meanwhile from what is kept for them.
TEST(ClientBytesBudget, LargeHeadsWaitForTheBudget) {
  if (kOverTls) GTEST_SKIP() << "resets connections under their TLS streams";
  TestServer server(sharedRouter().handler(), budgetOptions(1024 * 1024));
  testing::internal::CaptureStderr();
  const std::string start = "GET /nothing HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  // Heads without end that together hold most of what large buffers may take.
  std::vector<std::unique_ptr<WireClient>> holders;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<WireClient>(server.port()));
    // The client itself, not its place in the vector, which moves as it grows.
    WireClient* holder = holders.back().get();
    senders.emplace_back([&start, holder] { holder->send(start + std::string(200000, 'p')); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  WireClient waiting(server.port());
  std::thread send([&] { waiting.send(start + std::string(100000, 'q') + "\r\n\r\n"); });
  EXPECT_EQ(exchange(server.port(), "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n").substr(0, 15),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting.readReply(std::chrono::milliseconds(500)), "");
  EXPECT_LE(server.server().clientBytesInUse(), server.server().clientBytesLimit());

  // The holders give up, resetting their connections.
  for (auto& holder : holders) {
    const linger reset{1, 0};
    ::setsockopt(holder->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(holder->fd(), SHUT_RDWR);  // its sender stops
  }
  for (auto& sender : senders) sender.join();
  holders.clear();
  EXPECT_EQ(waiting.readReply(std::chrono::seconds(5)).substr(0, 15), "HTTP/1.1 200 OK");
  send.join();
  testing::internal::GetCapturedStderr();
}

// A connection that the budget cannot take is closed at once; once another
// goes, new connections are served again.
TEST(ClientBytesBudget, ConnectionsPastTheBudgetAreClosed) {
  // A TLS connection also charges its TLS state: all of it while it is
  // served, the session alone while it waits parked.
  const std::size_t parked =
      http::kConnectionAllowanceBytes + (kOverTls ? http::kTlsParkedBytes : 0);
  const std::size_t served = kOverTls ? http::kTlsStateBytes - http::kTlsParkedBytes : 0;
  // Three connections (one of them served at a time) and one request storage.
  TestServer server(sharedRouter().handler(),
                    budgetOptions(3 * parked + served + http::kRequestStorageAllowanceBytes));
  testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WireClient>(server.port()));
    clients.back()->send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(clients.back()->readReply().substr(0, 15), "HTTP/1.1 200 OK");
  }
  // Closed before it is read: over TLS, before its handshake.
  try {
    WireClient refused(server.port());
    refused.send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(refused.readReply(), "");
    EXPECT_TRUE(refused.closedByPeer());
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(kOverTls) << e.what();
  }
  // The admitted connections go on.
  clients[0]->send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(clients[0]->readReply().substr(0, 15), "HTTP/1.1 200 OK");

  clients.pop_back();
  std::string reply;
  for (int i = 0; i < 50 && reply.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
      reply = exchange(server.port(), "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    } catch (const std::runtime_error&) {
      // Refused still: the closed connection's bytes are not back yet.
    }
  }
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  testing::internal::GetCapturedStderr();
}

// The hook for refusals of the server's own limits: it names the origin of
// the request it was given, so that a reply shows both that it ran and what
// it was shown.
void nameTheOrigin(http::ResponseWriter& w, const http::Request& r) {
  const std::string_view origin = r.header("Origin");
  w.setHeader("X-Refused-Origin", origin.empty() ? "none" : origin);
}

http::ServerOptions withRefusalHook(std::size_t clientBytes = 0) {
  http::ServerOptions options;
  options.threads = 1;
  options.clientBytes = clientBytes;
  options.refusalHeaders = nameTheOrigin;
  return options;
}

std::string chunkedOverTheLimit(std::string_view extra) {
  std::string request = "POST /echo HTTP/1.1\r\nHost: a\r\n";
  request.append(extra);
  request += "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  for (std::size_t sent = 0; sent <= http::kMaxBodyBytes; sent += 0x10000) request += chunk;
  return request;
}

const std::string kTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n";
const std::string kTooLargeTail =
    "Date: <date>\r\nContent-Length: 28\r\nConnection: close\r\n\r\n413 Request Entity Too Large";

// A body too large is a limit of the server's own: its refusal gets what the
// hook adds, given the request's head, whether the length announced it or the
// handler's read ran into it. Refusals of requests that break the protocol
// keep their form, and the handler's own replies never see the hook.
TEST(RefusalHeaders, AreAddedToTheRefusalsOfTheServersOwnLimits) {
  TestServer server(sharedRouter().handler(), withRefusalHook());
  const std::string origin = "Origin: http://page.example\r\n";
  const Case cases[] = {
      {"a length over the limit, with an origin",
       "POST /echo HTTP/1.1\r\nHost: a\r\n" + origin + "Content-Length: 1048577\r\n\r\n",
       kTooLarge + "X-Refused-Origin: http://page.example\r\n" + kTooLargeTail, true},
      {"a length over the limit, without an origin",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n",
       kTooLarge + "X-Refused-Origin: none\r\n" + kTooLargeTail, true},
      {"chunks over the limit, found by the handler's read", chunkedOverTheLimit(origin),
       kTooLarge + "X-Refused-Origin: http://page.example\r\n" + kTooLargeTail, true},
      {"no Host", "POST /echo HTTP/1.1\r\n" + origin + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request",
       true},
      {"an unknown expectation",
       "POST /echo HTTP/1.1\r\nHost: a\r\n" + origin +
           "Expect: something\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
       "<date>\r\nContent-Length: 22\r\nConnection: close\r\n\r\n417 Expectation Failed",
       true},
      {"another HTTP version", "GET /nothing HTTP/2.0\r\nHost: a\r\n" + origin + "\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not "
       "Supported",
       true},
      {"a head over the limit",
       "GET /nothing HTTP/1.1\r\nHost: a\r\n" + origin + "X-Pad: " + std::string(1052672, 'p') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nDate: <date>\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
       "431 Request Header Fields Too Large",
       true},
      {"a reply of the handler",
       "POST /echo HTTP/1.1\r\nHost: a\r\n" + origin + "Content-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n"
       "\r\nhi",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient client(server.port());
    client.send(c.request);
    EXPECT_EQ(maskDate(client.readReply()), c.reply);
    EXPECT_EQ(client.closedByPeer(std::chrono::milliseconds(c.closes ? 3000 : 100)), c.closes);
  }
}

// The overload reply is a limit of the server's own too.
TEST(RefusalHeaders, AreAddedToTheOverloadReply) {
  TestServer server(sharedRouter().handler(), withRefusalHook(512 * 1024));
  const std::string body(600000, 'b');
  testing::internal::CaptureStderr();
  const std::string reply =
      maskDate(exchange(server.port(),
                        "POST /echo HTTP/1.1\r\nHost: a\r\nOrigin: http://page.example\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            "Retry-After: 1\r\nX-Refused-Origin: http://page.example\r\nDate: <date>\r\n"
            "Content-Length: 29\r\nConnection: close\r\n\r\n"
            R"({"state":"unavailable_error"})");
}

// An exception in the accept loop is logged and the loop starts again after
// the accept back-off; one that persists ends serving with its cause.
TEST(AcceptLoopFailures, AreLoggedAndRetriedThenEndServing) {
  std::atomic<int> throws{2};
  http::ServerOptions options;
  options.threads = 1;
  options.afterAccept = [&] {
    if (throws.fetch_sub(1) > 0) throw std::runtime_error("injected");
  };
  testing::internal::CaptureStderr();
  {
    TestServer server(sharedRouter().handler(), options);
    for (int i = 0; i < 2; ++i) {
      // Plain, so as not to wait for a handshake (the drop is the same).
      WireClient dropped(server.port(), std::nullopt);
      EXPECT_TRUE(dropped.closedByPeer(std::chrono::seconds(2)));
    }
    // Served once the loop runs again.
    std::string reply;
    for (int i = 0; i < 100 && reply.empty(); ++i) {
      reply = exchange(server.port(), "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: accept loop failed: injected; retrying in 5ms\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("http: accept loop failed: injected; retrying in 10ms\n"), std::string::npos)
      << log;

  throws = 1000;
  options.taskRetries = 3;
  testing::internal::CaptureStderr();
  TestServer failing(sharedRouter().handler(), options);
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WireClient>(failing.port(), std::nullopt));
  }
  EXPECT_EQ(failing.awaitEnd(), "http: accept loop keeps failing: injected");
  testing::internal::GetCapturedStderr();
}

}  // namespace
