#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/external_process.h"

namespace testing_support {

/// A redis-server of the test's own, on a free port of 127.0.0.1, keeping
/// its files in a temporary folder. Nothing is saved unless `settings` ask
/// for it ("--appendonly", "yes", ...).
class RedisServer {
 public:
  struct Config {
    std::vector<std::string> settings = {};  // more command-line settings, after the defaults
    std::string password = {};               // requirepass; the readiness check authenticates
    unsigned short port = 0;                 // 0: a free one
    bool cluster = false;                    // a Redis Cluster node (its bus port free too)
  };

  RedisServer() : RedisServer(Config()) {}
  explicit RedisServer(Config config);

  unsigned short port() const { return port_; }
  const std::string& folder() const { return dir_.path(); }
  /// "redis://127.0.0.1:PORT"
  std::string url() const;
  ExternalProcess& process() { return *process_; }

  /// Starts it again, same port and folder, after kill() or stop().
  bool restart() { return process_->start(); }
  /// True when it answers PING.
  bool answers() const;

  /// Runs redis-cli against this server with `args`; its standard output.
  std::string cli(const std::vector<std::string>& args) const;

 private:
  ExternalProcess::Options processOptions(const Config& config) const;

  TempDir dir_;
  unsigned short port_;
  std::string password_;
  std::unique_ptr<ExternalProcess> process_;
};

}  // namespace testing_support
