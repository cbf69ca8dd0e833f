// The service binary under a service manager: what it tells the socket that
// NOTIFY_SOCKET names (READY=1 once it serves, STOPPING=1 when it drains), a
// datagram socket of the test's own standing in for systemd.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/external_process.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using testing_support::acceptsConnections;
using testing_support::freePort;
using testing_support::ServiceProcess;
using testing_support::TempDir;
using testing_support::WireClient;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;

/// An AF_UNIX datagram socket bound in a folder of its own, as the service
/// manager's notification socket is.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.file("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind " + path_);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  /// The next datagram, or nothing when none comes within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  TempDir dir_{"tavlora-notify"};
  std::string path_;
  int fd_ = -1;
};

/// NOTIFY_SOCKET set to `value` (unset for nothing) while it lives; the
/// service started meanwhile inherits it.
class NotifyEnvironment {
 public:
  explicit NotifyEnvironment(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifyEnvironment() { ::unsetenv("NOTIFY_SOCKET"); }
  NotifyEnvironment(const NotifyEnvironment&) = delete;
  NotifyEnvironment& operator=(const NotifyEnvironment&) = delete;
};

/// Whether one of the assignments in `message` (one a line) is `line`.
bool says(const std::string& message, const std::string& line) {
  return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

std::string address(unsigned short port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(Notify, ReadyOnceBothPortsAcceptAndStoppingWhenTheDrainBegins) {
  NotifySocket manager;
  const unsigned short port = freePort();
  const unsigned short admin = freePort();
  std::unique_ptr<ServiceProcess> service;
  {
    const NotifyEnvironment environment(manager.path());
    service = std::make_unique<ServiceProcess>(
        kBinary,
        std::vector<std::string>{"--listen", address(port), "--threads", "2", "--admin-listen",
                                 address(admin), "--shutdown-timeout", "60"});
  }
  const std::optional<std::string> ready = manager.next();
  ASSERT_TRUE(ready) << "no word from the service: " << service->err();
  // Checked the moment the word comes: a manager starts what depends on the
  // service as soon as it hears it.
  EXPECT_TRUE(acceptsConnections(port));
  EXPECT_TRUE(acceptsConnections(admin));
  EXPECT_TRUE(says(*ready, "READY=1")) << *ready;
  EXPECT_TRUE(says(*ready, "STATUS=serving on port " + std::to_string(port))) << *ready;

  WireClient stuck(port);
  stuck.send("POST /tavlora/creategame HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(manager.next(0ms), std::nullopt) << "nothing more while it serves";
  service->signal(SIGTERM);
  const std::optional<std::string> stopping = manager.next();
  ASSERT_TRUE(stopping) << service->err();
  EXPECT_TRUE(says(*stopping, "STOPPING=1")) << *stopping;
  EXPECT_TRUE(service->running()) << "told when the drain begins, not when it ends";
  EXPECT_TRUE(testing_support::waitUntil(5s, [&] {
    return service->err().find("http: draining") != std::string::npos;
  })) << service->err();
}

TEST(Notify, AStartThatFailsSaysNothing) {
  NotifySocket manager;
  const unsigned short port = freePort();
  ServiceProcess holder(kBinary, {"--listen", address(port), "--threads", "1"});
  ASSERT_TRUE(holder.waitUntilListening(port)) << holder.err();
  std::unique_ptr<ServiceProcess> second;
  {
    const NotifyEnvironment environment(manager.path());
    second = std::make_unique<ServiceProcess>(
        kBinary, std::vector<std::string>{"--listen", address(port), "--threads", "1"});
  }
  const int status = second->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(manager.next(200ms), std::nullopt);
}

// Without a manager, or with one that cannot be reached, the service starts,
// serves and stops as it always has.
TEST(Notify, WithoutAManagerListeningTheServiceRunsAsBefore) {
  const std::optional<std::string> values[] = {std::nullopt, "", "/nonexistent/notify",
                                               "@tavlora-no-such-socket"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? "NOTIFY_SOCKET=" + *value : "no NOTIFY_SOCKET");
    const unsigned short port = freePort();
    std::unique_ptr<ServiceProcess> service;
    {
      const NotifyEnvironment environment(value);
      service = std::make_unique<ServiceProcess>(
          kBinary, std::vector<std::string>{"--listen", address(port), "--threads", "1"});
    }
    ASSERT_TRUE(service->waitUntilListening(port)) << service->err();
    const std::string reply = testing_support::exchange(
        port, "POST /tavlora/joingame HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    service->signal(SIGTERM);
    const int status = service->wait(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(service->out(), "Starting Tavlora Server\n");
    const std::string err = service->err();
    EXPECT_EQ(err.find("notify"), std::string::npos) << err;
  }
}

}  // namespace
