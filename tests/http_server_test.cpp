// The HTTP server and router over real sockets: framing, keep-alive, limits
// and failures, asserted on the bytes of whole replies.
#include <gtest/gtest.h>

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

#include "http/connection.h"
#include "http/limits.h"
#include "http/router.h"
#include "support/ipv6.h"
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

  http::ConnectionList connections_;  // outlives the connections the context destroys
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
    EXPECT_LE(spare, kConnections * http::kMaxSpareExchangeBytes);
  }
}

// Timeouts shortened to a second, so that the test can watch them act.
TEST(ServerTimeouts, IdleAndSlowConnectionsAreClosed) {
  TestServer server(sharedRouter().handler(), 1, http::Timeouts{1, 1});
  const auto within = std::chrono::milliseconds(4000);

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
