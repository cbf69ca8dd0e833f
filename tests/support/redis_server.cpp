#include "support/redis_server.h"

#include <gtest/gtest.h>

namespace testing_support {

namespace {

/// Redis Cluster's bus port is the node's port plus this.
constexpr unsigned short kClusterBusOffset = 10000;

}  // namespace

RedisServer::RedisServer(Config config) : dir_("tavlora-redis"), password_(config.password) {
  // Another test may take a free port between the look and redis-server's
  // bind: then try another, unless the test chose the port.
  for (int attempt = 0;; ++attempt) {
    port_ = config.port != 0 ? config.port : freePort(config.cluster ? kClusterBusOffset : 0);
    ExternalProcess::Options options = processOptions(config);
    const bool retry = config.port == 0 && attempt < 4;
    options.reportFailure = !retry;
    process_ = std::make_unique<ExternalProcess>(std::move(options));
    if (process_->started() || !retry) break;
    process_.reset();
  }
}

ExternalProcess::Options RedisServer::processOptions(const Config& config) const {
  ExternalProcess::Options options;
  options.argv = {"redis-server",
                  "--port",
                  std::to_string(port_),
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
  if (config.cluster) {
    options.argv.insert(options.argv.end(),
                        {"--cluster-enabled", "yes", "--cluster-config-file",
                         dir_.file("nodes.conf"), "--cluster-node-timeout", "2000"});
  }
  if (!password_.empty()) options.argv.insert(options.argv.end(), {"--requirepass", password_});
  options.argv.insert(options.argv.end(), config.settings.begin(), config.settings.end());
  options.workDir = dir_.path();
  options.logPath = dir_.file("redis.log");
  options.ready = [this] { return answers(); };
  return options;
}

std::string RedisServer::url() const {
  return "redis://127.0.0.1:" + std::to_string(port_);
}

bool RedisServer::answers() const {
  if (password_.empty()) return tcpAnswers(port_, "PING\r\n", "+PONG");
  const std::string auth = "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(password_.size()) + "\r\n" +
                           password_ + "\r\nPING\r\n";
  return tcpAnswers(port_, auth, "+OK\r\n+PONG");
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (!password_.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", password_});
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = runCommand(argv);
  EXPECT_EQ(result.exitStatus, 0) << "redis-cli failed: " << result.errors;
  std::string output = result.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace testing_support
