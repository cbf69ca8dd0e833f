// nginx in front of two upstreams with the upstream template: requests are
// spread over both on kept connections, and go to the other one when one is
// down or answers 503.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/external_process.h"
#include "support/loopback.h"
#include "support/nginx.h"
#include "support/wire.h"

namespace {

using testing_support::Nginx;

/// A minimal HTTP/1.1 upstream on a free loopback port that answers every
/// request with `status` and its name, keeps connections open where HTTP
/// allows, and counts the connections it accepted and the requests it answered.
class Upstream {
 public:
  // The socket is already listening when the constructor returns, so nginx can be started with
  // port() at once; early connections wait in the backlog until acceptLoop takes them.
  Upstream(std::string name, int status) : name_(std::move(name)), status_(status) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage;
    socklen_t size = testing_support::loopbackAddress(0, false, storage);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Binding to port 0 lets the kernel choose a free port, and getsockname then overwrites
    // storage with the address that holds it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
      throw std::runtime_error("upstream cannot listen");
    }
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Started in the constructor body rather than the initializer list, so mutex_, open_ and
    // connections_, declared after acceptor_, exist before the thread uses them.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters: shutting down the listener makes the blocked accept4 fail, and joining the
  // acceptor ensures that nothing more is added to open_ or connections_. Shutting down the open
  // sockets then wakes threads blocked in read, so that their joins can finish.
  ~Upstream() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // serve never takes this mutex, so joining its threads while holding it cannot deadlock.
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : connections_) t.join();
  }

  unsigned short port() const { return port_; }
  int connections() const { return connections_count_; }
  int requests() const { return requests_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Counted before the serving thread starts, so a client that has a reply finds its
      // connection in the total.
      ++connections_count_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Runs on its own thread for each connection. Bytes beyond the current request stay in `in`, so
  // a following request that arrived in the same read is handled on the next pass.
  void serve(int fd) {
    std::string in;
    char buffer[4096];
    for (;;) {
      std::size_t head = in.find("\r\n\r\n");
      if (head == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      std::size_t length = 0;
      // The 16 skips "Content-Length: ", and stoul stops at the line end. Requiring at < head
      // keeps text in the body from being taken for the field; without the field the length is 0.
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head) {
        length = std::stoul(in.substr(at + 16));
      }
      // The 4 is the blank line's "\r\n\r\n". With a 100-byte head and a 31-byte body, the request
      // is complete at 135 bytes; until then the loop reads more and parses the head again.
      if (in.size() < head + 4 + length) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // As HTTP says: a 1.0 request, or one that asks for it, ends the connection.
      const std::string_view requestHead(in.data(), head);
      // Worked out before the erase below, because requestHead is a view into `in`.
      const bool close = requestHead.find(" HTTP/1.1\r\n") == std::string_view::npos ||
                         requestHead.find("\r\nConnection: close") != std::string_view::npos;
      in.erase(0, head + 4 + length);
      // Counted before sending, so a test that has received the reply sees it in requests().
      ++requests_;
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                (status_ == 200 ? " OK" : " Service Unavailable") +
                                "\r\nContent-Length: " + std::to_string(name_.size()) +
                                (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + name_;
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the whole test process.
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 || close) break;
    }
    ::close(fd);
  }

  std::string name_;
  int status_;
  int listener_ = -1;
  unsigned short port_ = 0;
  // Atomic because the test thread reads the counters while the server threads update them.
  std::atomic<int> connections_count_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards open_ and connections_
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

/// Status code and body of one request through nginx on a new connection.
std::pair<int, std::string> request(unsigned short port, const std::string& method) {
  const std::string body = method == "POST" ? "{\"username\":\"a\",\"gamename\":\"b\"}" : "";
  const std::string reply = testing_support::exchange(
      port, method + " /tavlora/creategame HTTP/1.1\r\nHost: lobby\r\nConnection: close\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9. Anything shorter gives status 0
  // and the raw text, which the assertions can print.
  if (reply.size() < 12) return {0, reply};
  return {std::stoi(reply.substr(9, 3)), testing_support::replyBody(reply)};
}

TEST(NginxUpstream, SpreadsRequestsOverBothOnKeptConnections) {
  if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
  Upstream a("a", 200), b("b", 200);
  Nginx nginx({a.port(), b.port()});
  constexpr int kRequests = 40;
  int fromA = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto [status, body] = request(nginx.port(), i % 2 ? "GET" : "POST");
    ASSERT_EQ(status, 200) << body << nginx.errorLog();
    fromA += body == "a";
  }
  // Taking turns strictly gives each upstream 20 of the 40 requests.
  EXPECT_EQ(fromA, kRequests / 2);
  EXPECT_EQ(a.requests() + b.requests(), kRequests);
  // One worker, one request at a time: each upstream connection is reused.
  EXPECT_EQ(a.connections(), 1) << nginx.accessLog();
  EXPECT_EQ(b.connections(), 1) << nginx.accessLog();
}

// POST has its own cases because nginx by default does not repeat a non-idempotent request once it
// has been sent to an upstream.
TEST(NginxUpstream, PassesOverAnUpstreamThatIsDownOrAnswers503) {
  if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
  struct Case {
    const char* what;
    bool firstListens;
    const char* method;
  };
  const Case cases[] = {
      {"down, GET", false, "GET"},
      {"down, POST", false, "POST"},
      {"503, GET", true, "GET"},
      {"503, POST", true, "POST"},
  };
  for (const auto& c : cases) {
    // Each case gets new upstreams and a new nginx, so neither counts nor remembered failures
    // carry over. nginx is declared last and so is destroyed before the upstreams.
    Upstream good("good", 200);
    std::unique_ptr<Upstream> unavailable;
    unsigned short first = testing_support::freePort();
    if (c.firstListens) {
      unavailable = std::make_unique<Upstream>("unavailable", 503);
      first = unavailable->port();
    }
    Nginx nginx({first, good.port()});
    for (int i = 0; i < 6; ++i) {
      auto [status, body] = request(nginx.port(), c.method);
      EXPECT_EQ(status, 200) << c.what << "\n" << nginx.accessLog() << nginx.errorLog();
      EXPECT_EQ(body, "good") << c.what;
    }
    // Exactly 6 also shows that no request reached the good upstream twice.
    EXPECT_EQ(good.requests(), 6) << c.what;
    if (unavailable) {
      // Only a lower bound, since nginx may leave a failed upstream out for a while instead of
      // trying it on every request.
      EXPECT_GT(unavailable->requests(), 0) << c.what << ": never tried";
    }
  }
}

TEST(NginxUpstream, AnswersWhenEveryUpstreamIsUnavailable) {
  if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
  Upstream a("a", 503), b("b", 503);
  Nginx nginx({a.port(), b.port()});
  auto [status, body] = request(nginx.port(), "POST");
  EXPECT_EQ(status, 503) << body;
  // One request counted twice in total: nginx tries each upstream once, then passes the 503 on
  // instead of going round again.
  EXPECT_EQ(a.requests() + b.requests(), 2) << nginx.accessLog();
}

}  // namespace
