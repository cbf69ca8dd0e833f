#include "support/redis_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "registry/redis_tls.h"
#include "support/loopback.h"
#include "support/run_command.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

/// Redis Cluster's bus port is the node's port plus this.
constexpr unsigned short kClusterBusOffset = 10000;

bool canBind(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address;
  const socklen_t size = loopbackAddress(port, false, address);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

/// A free port whose cluster bus port is free too.
unsigned short freeClusterPort() {
  for (;;) {
    const unsigned short port = freePort();
    if (port <= 65535 - kClusterBusOffset &&
        canBind(static_cast<unsigned short>(port + kClusterBusOffset))) {
      return port;
    }
  }
}

/// Connects to 127.0.0.1:`port`, sends `request` and reads until the reply
/// starts with `expected` (true), or something else arrived, the connection
/// closed or half a second passed (false).
bool tcpAnswers(unsigned short port, std::string_view request, std::string_view expected) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_storage address;
  const socklen_t size = loopbackAddress(port, false, address);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
  auto waitFor = [&](short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & events) != 0;
  };
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 || errno == EINPROGRESS) {
    int error = 0;
    socklen_t length = sizeof error;
    if (waitFor(POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      std::string reply;
      while (reply.size() < expected.size() && waitFor(POLLIN)) {
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
      ok = reply.size() >= expected.size() && reply.compare(0, expected.size(), expected) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

RedisTls RedisTls::signedBy(const TestAuthority& authority, bool authClients) {
  return {authority.certificate(),
          authority.issue("redis-server", "localhost", "DNS:localhost,IP:127.0.0.1"),
          authority.issue("redis-client", "tavlora"), authClients};
}

std::shared_ptr<boost::asio::ssl::context> RedisTls::clientContext() const {
  std::string error;
  auto context = registry::makeRedisTlsContext({ca, client.cert, client.key}, error);
  EXPECT_TRUE(context) << error;
  return context;
}

const RedisTls& sharedRedisTls() {
  static const TestAuthority authority;
  static const RedisTls tls = RedisTls::signedBy(authority);
  return tls;
}

RedisServer::RedisServer(Config config) : config_(std::move(config)), dir_("tavlora-redis") {
  // Another test may take a free port between the look and redis-server's
  // bind: then try another, unless the test chose the port.
  for (int attempt = 0;; ++attempt) {
    port_ = config_.port != 0 ? config_.port : config_.cluster ? freeClusterPort() : freePort();
    if (start() || config_.port != 0 || attempt == 4) break;
  }
  if (!started_) ADD_FAILURE() << "redis-server did not start; its log:\n" << log();
}

RedisServer::~RedisServer() {
  resume();
  if (process_) process_->stop();
}

bool RedisServer::start() {
  ProcessOptions options;
  options.argv = {"redis-server",
                  "--port",
                  config_.tls ? "0" : std::to_string(port_),
                  "--bind",
                  "127.0.0.1",
                  "--dir",
                  dir_.path(),
                  "--save",
                  "",
                  "--appendonly",
                  "no",
                  "--daemonize",
                  "no",
                  "--logfile",
                  "",
                  "--protected-mode",
                  "no"};
  if (config_.cluster) {
    options.argv.insert(options.argv.end(),
                        {"--cluster-enabled", "yes", "--cluster-config-file",
                         dir_.file("nodes.conf"), "--cluster-node-timeout", "2000"});
  }
  if (!config_.password.empty()) {
    options.argv.insert(options.argv.end(), {"--requirepass", config_.password});
  }
  if (const std::optional<RedisTls>& tls = config_.tls) {
    options.argv.insert(options.argv.end(),
                        {"--tls-port", std::to_string(port_), "--tls-cert-file", tls->server.cert,
                         "--tls-key-file", tls->server.key, "--tls-ca-cert-file", tls->ca,
                         "--tls-auth-clients", tls->authClients ? "yes" : "no"});
    if (config_.cluster) {
      options.argv.insert(options.argv.end(), {"--tls-cluster", "yes", "--tls-replication", "yes"});
    }
  }
  options.argv.insert(options.argv.end(), config_.settings.begin(), config_.settings.end());
  options.workdir = dir_.path();
  options.logPath = dir_.file("redis.log");
  if (process_) process_->stop();
  process_ = std::make_unique<ExternalProcess>(std::move(options));
  paused_ = false;
  started_ =
      waitUntil(std::chrono::seconds(20), [this] { return !process_->running() || answers(); }) &&
      process_->running();
  if (!started_) process_->stop();
  return started_;
}

std::string RedisServer::url() const {
  return (config_.tls ? "rediss://127.0.0.1:" : "redis://127.0.0.1:") + std::to_string(port_);
}

void RedisServer::pause() {
  process_->signal(SIGSTOP);
  paused_ = true;
}

void RedisServer::resume() {
  if (!paused_) return;
  process_->signal(SIGCONT);
  paused_ = false;
}

void RedisServer::kill() {
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(10));
  paused_ = false;
}

void RedisServer::stop() {
  resume();
  process_->stop();
}

bool RedisServer::restart() {
  return start();
}

bool RedisServer::answers() const {
  if (config_.tls) {
    std::vector<std::string> ping = cliCommand();
    ping.push_back("PING");
    return runCommand(ping, std::chrono::seconds(2)).output == "PONG\n";
  }
  if (config_.password.empty()) return tcpAnswers(port_, "PING\r\n", "+PONG");
  const std::string auth = "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(config_.password.size()) +
                           "\r\n" + config_.password + "\r\nPING\r\n";
  return tcpAnswers(port_, auth, "+OK\r\n+PONG");
}

std::vector<std::string> RedisServer::cliCommand() const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (const std::optional<RedisTls>& tls = config_.tls) {
    argv.insert(argv.end(), {"--tls", "--cacert", tls->ca, "--cert", tls->client.cert, "--key",
                             tls->client.key});
  }
  if (!config_.password.empty()) {
    argv.insert(argv.end(), {"--no-auth-warning", "-a", config_.password});
  }
  return argv;
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = cliCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = runCommand(argv);
  EXPECT_EQ(result.exitStatus, 0) << "redis-cli failed: " << result.errors;
  std::string output = result.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

std::string RedisServer::log() const {
  return process_ ? process_->log() : std::string();
}

}  // namespace testing_support
