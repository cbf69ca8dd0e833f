// Floods that try to make the service hold more and more bytes: endless
// chunk-size lines and trailers, clients that never read long replies, many
// large heads at once. The service runs the create and join stack in a child
// process with a bound of kClientBytes on client bytes, so that its resident
// set is its own. Each flood runs for a bounded time; meanwhile a normal
// client creates and joins a game. Then the test checks the replies, the
// growth of the child's peak resident set against the bound stated for the
// flood, that the child lives and that a game stored before is found.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/communications.h"
#include "cors/cors.h"
#include "endpoints.h"
#include "gamemanagment.h"
#include "http/router.h"
#include "http/server.h"
#include "json/reader.h"
#include "support/forked_server.h"
#include "support/sanitized.h"
#include "support/service_process.h"
#include "support/test_server.h"
#include "support/wire.h"

using testing_support::replyBody;
using testing_support::WireClient;

namespace {

using namespace std::chrono_literals;

using testing_support::kMiB;
using testing_support::kSanitized;

/// Checks the growth of the resident set against its bound, where it means something.
void expectWithin(double growthMiB, double boundMiB) {
  if (!kSanitized) {
    EXPECT_LT(growthMiB, boundMiB);
  }
}
/// The bound on client bytes that the floods run against.
constexpr std::size_t kClientBytes = 64 * kMiB;
/// What a process of the service holds beyond the bytes of its clients: the
/// allocator's slack, the replies built whole on each loop, the copies of a
/// record that a join makes.
constexpr double kOverheadMiB = 24;

/// The service's create and join stack on a free port in a child process.
class ChildServer : public testing_support::ForkedServer {
 public:
  ChildServer() : ForkedServer(serve) {}

  /// The child's resident set now, and its peak since the last resetPeak().
  std::size_t residentBytes() const { return testing_support::statusBytes(pid(), "VmRSS:"); }
  std::size_t peakResidentBytes() const { return testing_support::statusBytes(pid(), "VmHWM:"); }
  void resetPeak() const {
    const std::string path = "/proc/" + std::to_string(pid()) + "/clear_refs";
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "cannot reset the peak resident set of the child";
    EXPECT_EQ(write(fd, "5", 1), 1);
    close(fd);
  }

 private:
  [[noreturn]] static void serve(int portFd) {
    signal(SIGPIPE, SIG_IGN);
    static http::Router mux;
    addLobbyEndpoints(mux);
    static const http::Handler corsHandler = cors::wrap(mux.handler());
    http::ServerOptions options;
    options.port = 0;
    options.overload = testing_support::kServiceOverload;
    options.threads = 2;
    options.clientBytes = kClientBytes;
    static http::Server server(corsHandler, options);
    std::string error;
    if (!server.listen(error)) _exit(4);
    testing_support::reportPort(portFd, server.port());
    server.serve();
    _exit(6);
  }
};

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string joinRequest(std::string_view path, std::string_view token) {
  return post(path, "{\"token\":\"" + std::string(token) + "\"}");
}

/// Sends `prefix`, then `fill` bytes over and over, for `duration`, until
/// `most` bytes are sent or until the server stops taking them (it closed).
/// Returns the bytes sent.
std::size_t flood(int fd, std::string_view prefix, char fill, std::chrono::milliseconds duration,
                  std::size_t most = SIZE_MAX) {
  const auto end = std::chrono::steady_clock::now() + duration;
  const std::string block(65536, fill);
  std::string_view pending = prefix;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < end && sent < most) {
    if (pending.empty()) pending = std::string_view(block).substr(0, most - sent);
    pollfd p{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) != 1) continue;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

/// Creates a game and returns its token ("" on failure).
std::string createGame(unsigned short port, std::string_view username) {
  WireClient client(port);
  client.send(post("/tavlora/creategame",
                   "{\"username\":\"" + std::string(username) + "\",\"gamename\":\"flood\"}"));
  const std::string body = replyBody(client.readReply(10s));
  return body.size() >= 42 ? body.substr(10, 32) : "";
}

/// True when a join of `token` answers with a record holding `username`.
bool joinFinds(unsigned short port, std::string_view token, std::string_view username) {
  WireClient client(port);
  client.send(joinRequest("/tavlora/joingame", token));
  const std::string body = replyBody(client.readReply(10s));
  return body.find("\"username\":\"" + std::string(username) + "\"") != std::string::npos;
}

/// A normal client's visit: create a game, then join it. True when both work.
bool normalClientServed(unsigned short port) {
  const std::string token = createGame(port, "normal");
  return token.size() == 32 && joinFinds(port, token, "normal");
}

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

/// The growth of the child's peak resident set over `before`, in MiB.
double growthMiB(const ChildServer& server, std::size_t before) {
  return mib(server.peakResidentBytes()) - mib(before);
}

/// A child with one game stored, its resident set's peak reset.
struct FloodRun {
  ChildServer server;
  std::string stored;
  std::size_t before = 0;

  FloodRun() {
    stored = createGame(server.port(), "before");
    // Warm up what a normal visit allocates once.
    normalClientServed(server.port());
    before = server.residentBytes();
    server.resetPeak();
  }

  /// The checks that every flood ends with.
  void expectServiceIntact(double growth, double bound) {
    expectWithin(growth, bound);
    ASSERT_TRUE(server.running());
    EXPECT_TRUE(joinFinds(server.port(), stored, "before"));
  }
};

const std::string kChunked = " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kPreflight =
    "OPTIONS /tavlora/creategame HTTP/1.1\r\nHost: a\r\nOrigin: http://x.example\r\n"
    "Access-Control-Request-Method: POST\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk-size line may hold 4 KiB and a trailer what the head left of its
// limit; one connection past them is answered 400 and closed.
TEST(Flood, EndlessChunkLinesAndTrailers) {
  constexpr double kBoundMiB = 8;
  const struct {
    const char* name;
    std::string prefix;  // then endless 'a'
  } cases[] = {
      {"chunk-size line on a create", "POST /tavlora/creategame" + kChunked + "1;"},
      {"trailer on a create", "POST /tavlora/creategame" + kChunked + "0\r\nX-A: "},
      {"chunk-size line on a path without a route", "POST /nope" + kChunked + "1;"},
      {"trailer on a path without a route", "POST /nope" + kChunked + "0\r\nX-A: "},
      {"chunk-size line on a preflight", kPreflight + "1;"},
      {"trailer on a preflight", kPreflight + "0\r\nX-A: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodRun run;
    ASSERT_EQ(run.stored.size(), 32u);
    WireClient client(run.server.port());
    auto sent =
        std::async(std::launch::async, [&] { return flood(client.fd(), c.prefix, 'a', 1500ms); });
    EXPECT_TRUE(normalClientServed(run.server.port()));
    const std::string reply = client.readReply(5s);
    const double growth = growthMiB(run.server, run.before);
    std::printf("[ flood    ] %s: sent %.1f MiB, resident set grew %.1f MiB (bound %.0f)\n", c.name,
                mib(sent.get()), growth, kBoundMiB);
    EXPECT_EQ(reply.substr(0, 25), "HTTP/1.1 400 Bad Request\r") << reply.substr(0, 200);
    EXPECT_TRUE(client.closedByPeer(5s));
    run.expectServiceIntact(growth, kBoundMiB);
  }
}

// Joins of a game whose user name escapes to six bytes a letter, by clients
// that never read. The replies are sent from the stored record: each holds
// one piece at a time, and every one of them is served.
TEST(Flood, JoinsThatNeverRead) {
  constexpr int kClients = 300;
  const std::string name(1048000, '<');
  const std::string expectedTail = "\",\"gamename\":\"flood\"}";
  const std::size_t recordSize = 10 + 32 + 14 + name.size() * 6 + expectedTail.size();
  const struct {
    const char* name;
    const char* path;
    double boundMiB;
    bool everyOneServed;
  } cases[] = {
      // Each connection: its allowances and one piece.
      {"replies streamed from the stored record", "/tavlora/joingame",
       kClients * 40.0 / 1024 + kOverheadMiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildServer server;
    const std::string big = createGame(server.port(), name);
    ASSERT_EQ(big.size(), 32u);
    const std::string stored = createGame(server.port(), "before");
    // The first join of the big game, read whole, warms up what every join shares.
    {
      WireClient first(server.port());
      first.send(joinRequest(c.path, big));
      ASSERT_EQ(replyBody(first.readReply(20s)).size(), recordSize);
    }
    normalClientServed(server.port());
    const std::size_t before = server.residentBytes();
    server.resetPeak();

    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<WireClient>(server.port(), false, 4096));
      clients.back()->send(joinRequest(c.path, big));
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(normalClientServed(server.port()));
    std::this_thread::sleep_for(1s);
    const double growth = growthMiB(server, before);

    // Each reply, once read, is the whole record or the overload reply.
    int served = 0;
    int refused = 0;
    for (auto& client : clients) {
      const std::string reply = client->readReply(30s);
      const std::string body = replyBody(reply);
      if (reply.starts_with("HTTP/1.1 200 OK\r\n") && body.size() == recordSize &&
          body.ends_with(expectedTail)) {
        ++served;
      } else if (reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
                 body == R"({"state":"unavailable_error"})") {
        ++refused;
      } else {
        ADD_FAILURE() << "neither the record nor the overload reply: " << reply.substr(0, 200);
      }
    }
    std::printf(
        "[ flood    ] %d joins that never read, %s: resident set grew %.1f MiB (bound %.0f); "
        "%d served, %d refused\n",
        kClients, c.name, growth, c.boundMiB, served, refused);
    EXPECT_EQ(served + refused, kClients);
    if (c.everyOneServed) {
      EXPECT_EQ(served, kClients);
    }
    expectWithin(growth, c.boundMiB);
    ASSERT_TRUE(server.running());
    EXPECT_TRUE(joinFinds(server.port(), stored, "before"));
  }
}

// Many connections each sending a head, or a body, of a mebibyte that never
// ends: together they stay within the client-bytes bound; those that cannot
// grow wait, reading nothing, while normal clients are served.
TEST(Flood, ManyLargeHeadsAndBodies) {
  constexpr int kClients = 200;
  const double bound = mib(kClientBytes) + kOverheadMiB;
  const struct {
    const char* name;
    std::string prefix;
    char fill;
  } cases[] = {
      {"large heads", "GET /tavlora/joingame HTTP/1.1\r\nHost: a\r\nX-Pad: ", 'p'},
      {"large bodies",
       "POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n"
       "{\"username\":\"",
       'u'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodRun run;
    ASSERT_EQ(run.stored.size(), 32u);
    std::vector<std::unique_ptr<WireClient>> clients;
    std::size_t sent = 0;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<WireClient>(run.server.port()));
      sent += flood(clients.back()->fd(), c.prefix, c.fill, 20ms, kMiB - 1000);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(normalClientServed(run.server.port()));
    const double growth = growthMiB(run.server, run.before);
    std::printf(
        "[ flood    ] %d connections with %s: sent %.1f MiB, resident set grew %.1f MiB "
        "(bound %.0f)\n",
        kClients, c.name, mib(sent), growth, bound);
    run.expectServiceIntact(growth, bound);
  }
}

}  // namespace
