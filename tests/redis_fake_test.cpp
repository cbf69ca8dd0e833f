// The single-server Redis store against a stand-in server that answers with
// whatever bytes a test chooses: nothing it sends counts as an answer it is
// not, stalls a loop, or keeps the store from serving once a real server
// takes the port.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "registry/redis_reply.h"
#include "registry/redis_store.h"
#include "support/event_loops.h"
#include "support/loopback.h"
#include "support/redis_server.h"
#include "support/store_load.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using registry::Status;
using testing_support::EventLoops;

constexpr auto kTimeout = 300ms;
constexpr auto kSlack = 400ms;

/// What the stand-in sends.
struct Script {
  /// The bytes answering a command: the connection's number and the
  /// command's on it (both from 0), and the command itself.
  std::function<std::string(std::size_t, std::size_t, const registry::Reply&)> reply =
      [](std::size_t, std::size_t, const registry::Reply&) { return std::string(); };
  bool closeAfterReply = false;
  bool closeOnAccept = false;
  /// After the first reply, bytes without end for as long as the peer reads.
  bool flood = false;
};

using Reply = std::function<std::string(std::size_t, std::size_t, const registry::Reply&)>;

Reply always(std::string bytes) {
  return [bytes](std::size_t, std::size_t, const registry::Reply&) { return bytes; };
}

Reply randomBytes(unsigned seed) {
  return [seed](std::size_t, std::size_t n, const registry::Reply&) {
    std::mt19937 random(seed * 1000 + static_cast<unsigned>(n));
    std::string bytes(200, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
}

/// A server on a free port of 127.0.0.1 that reads commands as Redis would
/// and answers them as its script says, on a thread of its own.
class FakeRedis {
 public:
  explicit FakeRedis(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address;
    socklen_t size = testing_support::loopbackAddress(0, false, address);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRedis() {
    stopping_ = true;
    thread_.join();
  }

  unsigned short port() const { return port_; }

 private:
  struct Peer {
    int fd = -1;
    std::unique_ptr<registry::ReplyReader> commands = std::make_unique<registry::ReplyReader>();
    std::size_t number = 0;
    std::size_t answered = 0;
    std::string out;
    bool closing = false;
    bool flooding = false;
  };

  void serve() {
    std::vector<Peer> peers;
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Peer& peer : peers) {
        const bool writing = !peer.out.empty() || peer.flooding;
        fds.push_back({peer.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
      }
      ::poll(fds.data(), fds.size(), 10);
      if (fds[0].revents & POLLIN) accept(peers);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds.size() > i + 1 && fds[i + 1].revents != 0) step(peers[i], fds[i + 1].revents);
      }
      std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
    }
    for (Peer& peer : peers) ::close(peer.fd);
    ::close(listener_);
  }

  void accept(std::vector<Peer>& peers) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (script_.closeOnAccept) {
      ::close(fd);
      return;
    }
    Peer peer;
    peer.fd = fd;
    peer.number = accepted_++;
    peers.push_back(std::move(peer));
  }

  void step(Peer& peer, short events) {
    if (events & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (n <= 0) return drop(peer);
      if (!peer.commands->feed(buffer, static_cast<std::size_t>(n))) return drop(peer);
      registry::Reply command;
      while (peer.commands->next(command) == registry::ReplyReader::Result::kReply) {
        peer.out += script_.reply(peer.number, peer.answered++, command);
        if (script_.closeAfterReply) peer.closing = true;
        if (script_.flood) peer.flooding = true;
      }
    }
    if (peer.flooding && peer.out.empty()) peer.out.assign(65536, 'x');
    if (!peer.out.empty()) {
      const ssize_t n = ::send(peer.fd, peer.out.data(), peer.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return drop(peer);
      if (n > 0) peer.out.erase(0, static_cast<std::size_t>(n));
    }
    if (peer.closing && peer.out.empty()) drop(peer);
  }

  static void drop(Peer& peer) {
    ::close(peer.fd);
    peer.fd = -1;
  }

  Script script_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::size_t accepted_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// The longest each loop went without running a 10 ms timer's handler, late
/// by more than its period, while the object lived.
class StallWatch {
 public:
  explicit StallWatch(EventLoops& loops) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      done_.push_back(boost::asio::co_spawn(loops[i], tick(), boost::asio::use_future));
    }
  }
  std::chrono::milliseconds finish() {
    stopping_ = true;
    for (auto& f : done_) f.get();
    return std::chrono::milliseconds(worst_.load());
  }

 private:
  boost::asio::awaitable<void> tick() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stopping_) {
      const Clock::time_point due = Clock::now() + 10ms;
      timer.expires_at(due);
      co_await timer.async_wait(boost::asio::use_awaitable);
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due);
      long long seen = worst_.load();
      while (late.count() > seen && !worst_.compare_exchange_weak(seen, late.count())) {
      }
    }
  }
  std::atomic<bool> stopping_{false};
  std::atomic<long long> worst_{0};
  std::vector<std::future<void>> done_;
};

struct Case {
  std::string name;
  Script script;
  /// What the store's observer is told of the first call.
  registry::StoreFailure failure;
};

/// Drives the store at the stand-in, then at a real server on its port.
void expectUnavailableThenRecovery(const Case& c) {
  SCOPED_TRACE(c.name);
  auto fake = std::make_unique<FakeRedis>(c.script);
  const unsigned short port = fake->port();
  std::string error;
  const auto url = registry::parseRedisUrl("redis://127.0.0.1:" + std::to_string(port), error);
  std::mutex mutex;
  std::vector<std::pair<Status, registry::StoreFailure>> observed;  // guarded by mutex
  registry::RedisStore store(
      *url, {kTimeout, [&](registry::Operation, Status status, registry::StoreFailure failure,
                           std::chrono::nanoseconds) {
               std::lock_guard lock(mutex);
               observed.emplace_back(status, failure);
             }});
  EventLoops loops(2);
  const testing_support::KnownGame game = testing_support::makeGame();
  EXPECT_EQ(loops.run<Status>(0, [&] { return store.add(game.token, "", "", game.json); }),
            Status::kUnavailable);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(static_cast<int>(observed.front().second), static_cast<int>(c.failure));
  }
  StallWatch stalls(loops);
  testing_support::StoreLoad load(store, loops, {.workersPerLoop = 4, .callsPerWorker = 3});
  const testing_support::LoadReport report = load.finish();
  EXPECT_EQ(report.calls, 2u * 4u * 3u);
  EXPECT_EQ(report.wrong, std::vector<std::string>{});
  EXPECT_EQ(report.stored.size(), 0u);
  EXPECT_EQ(report.unavailable, report.calls);
  EXPECT_LT(report.slowest, kTimeout + kSlack);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(observed.size(), 1 + report.calls);
    for (const auto& [status, failure] : observed) {
      EXPECT_EQ(status, Status::kUnavailable);
      EXPECT_NE(static_cast<int>(failure), static_cast<int>(registry::StoreFailure::kNone));
    }
  }
  EXPECT_NE(store.probe(), "");

  fake.reset();
  testing_support::RedisServer server({.port = port});
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(testing_support::timeToServe(store, loops, 2s)) << "no loop served within 2 s";
  EXPECT_LT(stalls.finish(), 200ms);
}

TEST(RedisStoreFaults, TakesNoWellFormedWrongReplyForAnAnswer) {
  using enum registry::StoreFailure;
  const Case cases[] = {
      {"an error reply",
       {.reply = always("-OOM command not allowed when used memory > 'maxmemory'.\r\n")},
       kErrorReply},
      {"an integer", {.reply = always(":1\r\n")}, kBadReply},
      {"an array", {.reply = always("*1\r\n$2\r\nOK\r\n")}, kBadReply},
      {"a status other than OK", {.reply = always("+QUEUED\r\n")}, kBadReply},
      {"no reply at all", {.reply = always("")}, kTimeout},
  };
  for (const Case& c : cases) expectUnavailableThenRecovery(c);
}

TEST(RedisStoreFaults, SurvivesAnyBytesInPlaceOfAReply) {
  using enum registry::StoreFailure;
  const Case cases[] = {
      {"text that is no reply", {.reply = always("hello there\r\n")}, kBadReply},
      {"a reply cut off by the close of the connection",
       {.reply = always("$100\r\nabc"), .closeAfterReply = true},
       kConnection},
      {"a connection closed at once", {.closeOnAccept = true}, kConnection},
      {"a bulk string announced larger than any game",
       {.reply = always("$2000000000\r\n")},
       kTimeout},
      {"a bulk string without end", {.reply = always("$2000000000\r\n"), .flood = true}, kBadReply},
      {"arrays nested deeper than the reader takes",
       {.reply = always("*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n")},
       kBadReply},
      {"an array of two thousand million elements",
       {.reply = always("*2000000000\r\n")},
       kBadReply},
      {"random bytes, seed 1", {.reply = randomBytes(1)}, kBadReply},
      {"random bytes, seed 2", {.reply = randomBytes(2)}, kBadReply},
      {"random bytes, seed 3", {.reply = randomBytes(3)}, kBadReply},
  };
  for (const Case& c : cases) expectUnavailableThenRecovery(c);
}

TEST(RedisStoreFaults, StartsAfreshWhenAConnectionFallsSilent) {
  // The first connection never answers, as when the server's host is cut
  // off without a word; a later one answers as Redis does.
  FakeRedis fake({.reply = [](std::size_t connection, std::size_t, const registry::Reply& command) {
    if (connection == 0) return std::string();
    const std::string_view name = command.elements.empty() ? "" : command.elements[0].text();
    return std::string(name == "SET" ? "+OK\r\n" : name == "PING" ? "+PONG\r\n" : "$-1\r\n");
  }});
  std::string error;
  const auto url =
      registry::parseRedisUrl("redis://127.0.0.1:" + std::to_string(fake.port()), error);
  registry::RedisStore store(*url, {kTimeout, {}});
  EventLoops loops(1);
  // One call at a time, so that no later call shows the first one stuck.
  const auto start = Clock::now();
  const testing_support::KnownGame game = testing_support::makeGame();
  const Status first =
      loops.run<Status>(0, [&] { return store.add(game.token, "", "", game.json); });
  EXPECT_EQ(first, Status::kUnavailable);
  EXPECT_LT(Clock::now() - start, kTimeout + kSlack);
  EXPECT_TRUE(testing_support::timeToServe(store, loops, 2s))
      << "still waiting on the silent connection";
}

}  // namespace
