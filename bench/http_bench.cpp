// Micro-benchmarks of one request's way through the service: the reply head
// writer, the whole handler chain in-process (cross-origin layer, router,
// body reading and decoding, registry, JSON reply), and whole exchanges with
// an in-process server over a loopback connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cors/cors.h"
#include "endpoints.h"
#include "gamemanagment.h"
#include "http/clock.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"

namespace {

constexpr std::string_view kOrigin = "http://bench.example";
constexpr std::string_view kCreateBody = R"({"username":"benchusr","gamename":"benchgam"})";
constexpr std::string_view kMissToken = "NoSuchGameNoSuchGameNoSuchGameXy";

/// The service's handler chain, as main builds it.
struct Service {
  http::Router mux;
  http::Handler handler;
  Service() {
    addLobbyEndpoints(mux);
    handler = cors::wrap(mux.handler());
  }
};

Service& service() {
  static Service s;
  return s;
}

std::string joinBody(std::string_view token) {
  return R"({"token":")" + std::string(token) + R"("})";
}

/// The token of a game stored for the join benchmarks.
std::string createdToken() {
  static const std::string token = [] {
    JSON_Game game{"", "benchusr", "benchgam"};
    game.Token = "AbenchtokenAbenchtokenAbenchtokn";
    games().put(game.Token, game.Username, game.Gamename);
    return game.Token;
  }();
  return token;
}

// ---------------------------------------------------------------------------
// The reply head

/// A reply as the join endpoint leaves it: the layer's and the endpoint's
/// headers and an 88-byte body.
void fillJoinReply(http::ResponseWriter& w) {
  w.setHeader("Vary", "Origin");
  w.setHeader("Access-Control-Allow-Origin", "*");
  w.setHeader("Content-Type", "application/json");
  w.write(
      R"({"token":"AbenchtokenAbenchtokenAbenchtokn","username":"benchusr","gamename":"benchgam"})");
}

void fillPreflightReply(http::ResponseWriter& w) {
  w.addHeader("Vary", "Origin");
  w.addHeader("Vary", "Access-Control-Request-Method");
  w.addHeader("Vary", "Access-Control-Request-Headers");
  w.setHeader("Access-Control-Allow-Origin", "*");
  w.setHeader("Access-Control-Allow-Methods", "POST");
  w.setHeader("Access-Control-Allow-Headers", "Content-Type");
}

template <void (*Fill)(http::ResponseWriter&)>
void BM_ReplyHead(benchmark::State& state) {
  http::ResponseWriter w;
  std::string head;
  std::vector<http::ResponseWriter::Field> scratch;
  const http::RequestTraits traits;
  for (auto _ : state) {
    w.clear();
    Fill(w);
    head.clear();
    const http::ReplyFrame frame = http::writeReplyHead(w, traits, head, scratch);
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(head.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ReplyHead<fillJoinReply>)->Name("BM_ReplyHead/join");
BENCHMARK(BM_ReplyHead<fillPreflightReply>)->Name("BM_ReplyHead/preflight");

void BM_HttpDate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::currentHttpDate().data());
}
BENCHMARK(BM_HttpDate);

// ---------------------------------------------------------------------------
// The handler chain in-process: what a connection runs between parsing a
// request and writing its reply head.

struct Exchange {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Exchange post(std::string path, std::string body) {
  return {"POST",
          std::move(path),
          {{"Host", "127.0.0.1:25566"},
           {"Origin", std::string(kOrigin)},
           {"Content-Type", "application/json"},
           {"Content-Length", std::to_string(body.size())}},
          std::move(body)};
}

Exchange preflight() {
  return {"OPTIONS",
          "/tavlora/creategame",
          {{"Host", "127.0.0.1:25566"},
           {"Origin", std::string(kOrigin)},
           {"Access-Control-Request-Method", "POST"},
           {"Access-Control-Request-Headers", "content-type"}},
          ""};
}

/// Fills `r` the way the connection does for each request it has parsed.
void fillRequest(http::Request& r, const Exchange& e) {
  r.clear();
  r.setRequestLine(e.method, e.path, 11);
  for (const auto& [name, value] : e.headers) r.addHeader(name, value);
  if (!r.splitTarget()) throw std::runtime_error("bad target " + e.path);
  r.setBody(e.body);
}

boost::asio::awaitable<void> handlerLoop(benchmark::State& state, const Exchange& e,
                                         std::size_t& replyBytes) {
  const http::Handler& handler = service().handler;
  http::Request request;
  http::ResponseWriter writer;
  for (auto _ : state) {
    fillRequest(request, e);
    writer.clear();
    co_await handler(writer, request);
    replyBytes = writer.body().size();
    benchmark::DoNotOptimize(writer.body().data());
  }
}

void runHandler(benchmark::State& state, const Exchange& e) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::size_t replyBytes = 0;
  boost::asio::co_spawn(io, handlerLoop(state, e, replyBytes),
                        [&](std::exception_ptr ep) { failure = ep; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  state.counters["reply_body_bytes"] = static_cast<double>(replyBytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_HandlerJoin(benchmark::State& state) {
  runHandler(state, post("/tavlora/joingame", joinBody(createdToken())));
}
BENCHMARK(BM_HandlerJoin);

void BM_HandlerMiss(benchmark::State& state) {
  runHandler(state, post("/tavlora/joingame", joinBody(kMissToken)));
}
BENCHMARK(BM_HandlerMiss);

// Stores one game per iteration, as the service does.
void BM_HandlerCreate(benchmark::State& state) {
  runHandler(state, post("/tavlora/creategame", std::string(kCreateBody)));
}
BENCHMARK(BM_HandlerCreate);

void BM_HandlerPreflight(benchmark::State& state) {
  runHandler(state, preflight());
}
BENCHMARK(BM_HandlerPreflight);

// ---------------------------------------------------------------------------
// Whole exchanges over one loopback connection to an in-process server with
// one event loop: parsing, handler, reply head, and the socket calls.

/// An in-process server on a free port, for the life of the process.
class LoopbackServer {
 public:
  LoopbackServer() : server_(service().handler, options()) {
    std::string error;
    if (!server_.listen(error)) throw std::runtime_error(error);
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }

 private:
  static http::ServerOptions options() {
    http::ServerOptions o;
    o.port = 0;
    o.overload = http::OverloadReply{"application/json", R"({"state":"unavailable_error"})"};
    o.threads = 1;
    return o;
  }
  http::Server server_;
  std::thread thread_;
};

LoopbackServer& loopbackServer() {
  static LoopbackServer server;
  return server;
}

std::string wireRequest(const Exchange& e) {
  std::string out = e.method + " " + e.path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : e.headers) out += name + ": " + value + "\r\n";
  out += "\r\n" + e.body;
  return out;
}

/// A blocking client connection on 127.0.0.1.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to the loopback server");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  /// Reads exactly `size` bytes.
  void receive(std::size_t size) {
    buffer_.resize(std::max(buffer_.size(), size));
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, buffer_.data() + got, size - got, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      got += static_cast<std::size_t>(n);
    }
  }
  /// Reads one reply whose body has a Content-Length; returns its size in bytes.
  std::size_t receiveReply() {
    std::string reply;
    char c;
    while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(fd_, &c, 1, 0) != 1) throw std::runtime_error("connection closed");
      reply.push_back(c);
    }
    const std::size_t at = reply.find("Content-Length: ");
    if (at == std::string::npos) throw std::runtime_error("reply without Content-Length");
    const std::size_t body = std::stoul(reply.substr(at + 16));
    receive(body);
    return reply.size() + body;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
};

/// Sends `state.range(0)` requests at a time (pipelined) and reads their
/// replies; items are requests. Every reply of one exchange has the same size
/// (the "Date" value always has the same length).
void runLoopback(benchmark::State& state, const Exchange& e) {
  Client client(loopbackServer().port());
  const std::string one = wireRequest(e);
  client.send(one);
  const std::size_t replySize = client.receiveReply();
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::string batch;
  for (std::size_t i = 0; i < depth; ++i) batch += one;
  for (auto _ : state) {
    client.send(batch);
    client.receive(replySize * depth);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["reply_bytes"] = static_cast<double>(replySize);
}

void BM_LoopbackJoin(benchmark::State& state) {
  runLoopback(state, post("/tavlora/joingame", joinBody(createdToken())));
}
BENCHMARK(BM_LoopbackJoin)->Arg(1)->Arg(32)->UseRealTime();

void BM_LoopbackMiss(benchmark::State& state) {
  runLoopback(state, post("/tavlora/joingame", joinBody(kMissToken)));
}
BENCHMARK(BM_LoopbackMiss)->Arg(1)->Arg(32)->UseRealTime();

void BM_LoopbackPreflight(benchmark::State& state) {
  runLoopback(state, preflight());
}
BENCHMARK(BM_LoopbackPreflight)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
