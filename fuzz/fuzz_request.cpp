// Fuzzes the whole request path: the input is sent as raw bytes on a loopback
// TCP connection served by http::serveConnection with the service's handler
// stack (the cross-origin layer around a router with the two game routes).
// The client then shuts down its sending side and reads until the server
// closes.
//
// Checked for every input:
// - the connection task ends, on its own, without an exception escaping it,
//   and leaves the connection list empty;
// - the bytes it held at any time, as its server's client-bytes budget
//   counted them, stayed within a bound that grows only with what the client
//   sent (a head, a body and a reply escaped six bytes a byte), and every
//   byte charged was given back;
// - what the client read is a sequence of whole HTTP/1.x replies: a status
//   line "HTTP/1.x NNN reason", well-formed header lines, a "Date" on every
//   final reply, and a body framed by exactly one of Content-Length, chunked
//   coding or the close of the connection; nothing follows a reply that
//   closes the connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "cors/cors.h"
#include "endpoints.h"
#include "gamemanagment.h"
#include "http/ascii.h"
#include "http/budget.h"
#include "http/connection.h"
#include "http/connection_hub.h"
#include "http/limits.h"
#include "http/router.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr,
               "invariant broken: %s\n--- sent (%zu bytes)\n%.*s\n--- read (%zu bytes)\n%.*s\n",
               what, input.size(), static_cast<int>(input.size()), input.data(), output.size(),
               static_cast<int>(output.size()), output.data());
  std::abort();
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool hexDigit(char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// Reads `out` as a sequence of HTTP/1.x replies. Returns what is wrong with
/// it, or nullptr. `headAllowance` is how many replies may leave out the body
/// that their Content-Length announces (the replies to HEAD requests).
const char* checkReplies(std::string_view out, std::size_t headAllowance) {
  std::size_t pos = 0;
  bool closed = false;
  while (pos < out.size()) {
    if (closed) return "bytes after a reply that closes the connection";

    std::size_t eol = out.find("\r\n", pos);
    if (eol == std::string_view::npos) return "a status line without CRLF";
    const std::string_view status = out.substr(pos, eol - pos);
    pos = eol + 2;
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." ||
        (status[7] != '0' && status[7] != '1') || status[8] != ' ' || !digit(status[9]) ||
        !digit(status[10]) || !digit(status[11]) || (status.size() > 12 && status[12] != ' ')) {
      return "a malformed status line";
    }
    const bool http10 = status[7] == '0';
    const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    if (code < 100 || code > 599) return "a status code out of range";
    for (char c : status) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return "a control byte in a status line";
    }

    int lengths = 0;
    std::size_t length = 0;
    bool chunked = false;
    bool dated = false;
    bool closes = false;
    bool keepAlive = false;
    for (;;) {
      eol = out.find("\r\n", pos);
      if (eol == std::string_view::npos) return "a header block without its empty line";
      const std::string_view line = out.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return "a header line without a name";
      const std::string_view name = line.substr(0, colon);
      for (char c : name) {
        if (!tokenChar(c)) return "a header name with a byte that is not a token character";
      }
      std::string_view value = line.substr(colon + 1);
      for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\t') || b == 0x7F) return "a control byte in a header value";
      }
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (http::equalsIgnoreCase(name, "Content-Length")) {
        ++lengths;
        if (value.empty() || value.size() > 18) return "a malformed Content-Length";
        length = 0;
        for (char c : value) {
          if (!digit(c)) return "a malformed Content-Length";
          length = length * 10 + static_cast<std::size_t>(c - '0');
        }
      } else if (http::equalsIgnoreCase(name, "Transfer-Encoding")) {
        if (!http::equalsIgnoreCase(value, "chunked"))
          return "a Transfer-Encoding other than chunked";
        chunked = true;
      } else if (http::equalsIgnoreCase(name, "Date")) {
        dated = true;
      } else if (http::equalsIgnoreCase(name, "Connection")) {
        closes = closes || http::hasToken(value, "close");
        keepAlive = keepAlive || http::hasToken(value, "keep-alive");
      }
    }

    if (code < 200) {
      if (lengths > 0 || chunked) return "an interim reply with a body";
      continue;
    }
    if (!dated) return "a final reply without Date";
    if (lengths > 1) return "more than one Content-Length";
    if (lengths > 0 && chunked) return "both Content-Length and chunked";
    const bool bodyless = code == 204 || code == 304;

    const std::string_view next = out.substr(pos);
    if (chunked && headAllowance > 0 && (next.empty() || next.substr(0, 7) == "HTTP/1.")) {
      // A reply to HEAD announces chunks that it does not send.
      --headAllowance;
    } else if (chunked) {
      for (;;) {
        eol = out.find("\r\n", pos);
        if (eol == std::string_view::npos) return "a chunk-size line without CRLF";
        const std::string_view sizeLine = out.substr(pos, eol - pos);
        pos = eol + 2;
        if (sizeLine.empty() || sizeLine.size() > 15) return "a malformed chunk size";
        std::size_t size = 0;
        for (char c : sizeLine) {
          if (!hexDigit(c)) return "a malformed chunk size";
          size = size * 16 + static_cast<std::size_t>(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (size == 0) {
          if (out.substr(pos, 2) != "\r\n") return "a last chunk without its empty line";
          pos += 2;
          break;
        }
        if (out.size() - pos < size + 2) return "a chunk cut short";
        if (out.substr(pos + size, 2) != "\r\n") return "a chunk without CRLF after its data";
        pos += size + 2;
      }
    } else if (lengths > 0) {
      const std::string_view rest = out.substr(pos);
      if (length > 0 && (rest.empty() || rest.substr(0, 7) == "HTTP/1.")) {
        // The announced body is not there: only a reply to HEAD may do that.
        if (headAllowance == 0) return "a reply without the body its Content-Length announces";
        --headAllowance;
      } else {
        if (rest.size() < length) return "a body shorter than its Content-Length";
        pos += length;
      }
    } else if (!bodyless) {
      if (!http10 && !closes) return "an HTTP/1.1 reply with neither length nor close";
      pos = out.size();  // the body runs to the close of the connection
      closed = true;
    }
    if (closes || (http10 && !keepAlive)) closed = true;
  }
  return nullptr;
}

/// One event loop with a listener on a loopback port, and the handler stack
/// of the service, kept for the whole run.
struct Harness {
  asio::io_context context{1};
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  http::Router router;
  http::Handler stack;
  http::Handler handler;
  std::size_t headRequests = 0;

  Harness() {
    addLobbyEndpoints(router);
    stack = cors::wrap(router.handler());
    handler = [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      if (r.method() == "HEAD") ++headRequests;
      co_await stack(w, r);
    };
  }
};

Harness& harness() {
  // Never destroyed: connections of the last input may still refer to it at exit.
  static Harness* h = new Harness;
  return *h;
}

asio::awaitable<void> readAll(tcp::socket& socket, std::string& out) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer, n);
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Everything runs on the loop, whose operations retry when a signal (such
  // as libFuzzer's timer) interrupts a call.
  h.headRequests = 0;
  bool served = false;
  std::exception_ptr escaped;
  // Made for each input: the budget counts this connection alone.
  http::ByteBudget budget(std::size_t{1} << 30);
  static const http::OverloadReply kOverload{"application/json",
                                             R"({"state":"unavailable_error"})"};
  std::optional<http::ConnectionHub> connections(std::in_place, kOverload, &budget);
  h.acceptor.async_accept([&](error_code ec, tcp::socket accepted) {
    if (ec) fail("accept failed", input, {});
    asio::co_spawn(h.context, http::serveConnection(std::move(accepted), h.handler, *connections),
                   [&](std::exception_ptr e) {
                     served = true;
                     escaped = e;
                   });
  });
  tcp::socket client(h.context);
  std::string output;
  client.async_connect(h.acceptor.local_endpoint(), [&](error_code ec) {
    if (ec) fail("connect failed", input, {});
    asio::async_write(client, asio::buffer(input), [&](error_code, std::size_t) {
      error_code ignored;
      client.shutdown(tcp::socket::shutdown_send, ignored);
    });
    asio::co_spawn(h.context, readAll(client, output), asio::detached);
  });
  h.context.run();
  h.context.restart();

  if (!served) fail("the connection task never ended", input, output);
  if (escaped) fail("an exception escaped the connection task", input, output);
  if (connections->size() != 0) fail("a connection stayed on the list", input, output);
  // The allowances of the connection and its request storage, the read
  // buffer's large reads, and what the input can make the head, the body and
  // the reply (six bytes for each byte of a name) grow to.
  const std::size_t bound = http::kConnectionAllowanceBytes + http::kRequestStorageAllowanceBytes +
                            4 * http::kLargeReadBytes + 16 * input.size();
  if (budget.peak() > bound)
    fail("a connection held more bytes than its input explains", input, output);

  // A reply may go out without the body of a HEAD request that reached the
  // handler, or of a HEAD request the server refused before the handler.
  const std::size_t heads = h.headRequests + (input.find("HEAD") != std::string_view::npos);
  if (const char* wrong = checkReplies(output, heads)) fail(wrong, input, output);

  // Reset rather than close: the client would otherwise hold a port in TIME_WAIT.
  error_code ignored;
  client.set_option(asio::socket_base::linger(true, 0), ignored);
  client.close(ignored);
  connections.reset();  // its spare request storage goes
  if (budget.used() != 0) fail("bytes charged to the budget were not given back", input, output);
  return 0;
}
