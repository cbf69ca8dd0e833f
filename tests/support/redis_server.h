#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/external_process.h"
#include "support/test_certificates.h"

namespace boost::asio::ssl {
class context;
}

namespace testing_support {

/// How a redis-server speaks TLS: its certificate, the authority it trusts
/// for client certificates, and whether it asks clients for one.
struct RedisTls {
  std::string ca;           // signs the server's certificate and the client's
  CertificateFiles server;  // for 127.0.0.1 and localhost
  CertificateFiles client;  // what redis-cli and the readiness check present
  bool authClients = true;  // tls-auth-clients yes|no

  /// A server certificate and a client certificate that `authority` signs.
  static RedisTls signedBy(const TestAuthority& authority, bool authClients = true);
  /// The store's client context that trusts `ca` and presents `client`:
  /// what --registry-ca, --registry-cert and --registry-key make.
  std::shared_ptr<boost::asio::ssl::context> clientContext() const;
};

/// One RedisTls of one test authority, made on first use and kept for the
/// test binary's life, for the tests that need any.
const RedisTls& sharedRedisTls();

/// A redis-server of the test's own, on a free port of 127.0.0.1, keeping
/// its files in a temporary folder. Nothing is saved unless the settings ask
/// for it ("--appendonly", "yes", ...).
class RedisServer {
 public:
  struct Config {
    std::vector<std::string> settings = {};  // more command-line settings, after the defaults
    std::string password = {};               // requirepass; the readiness check authenticates
    unsigned short port = 0;                 // 0: a free one
    bool cluster = false;                    // a Redis Cluster node (its bus port free too)
    /// TLS only (--port 0 --tls-port PORT), and for a cluster node its bus
    /// and replication too; none: plain TCP.
    std::optional<RedisTls> tls = {};
  };

  RedisServer() : RedisServer(Config()) {}
  /// Starts the server and waits until it answers PING (see started()).
  explicit RedisServer(Config config);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  unsigned short port() const { return port_; }
  const std::string& folder() const { return dir_.path(); }
  /// "redis://127.0.0.1:PORT", or "rediss://127.0.0.1:PORT" over TLS.
  std::string url() const;
  /// True when the last start got as far as answering PING.
  bool started() const { return started_; }

  void pause();   // SIGSTOP
  void resume();  // SIGCONT
  /// SIGKILL, and waits for its end.
  void kill();
  /// SIGTERM, and waits for its end.
  void stop();
  /// Starts it again, same port and folder, after kill() or stop(); true
  /// when it answers PING.
  bool restart();

  /// True when it answers PING.
  bool answers() const;
  /// Runs redis-cli against this server with `args`; its standard output.
  std::string cli(const std::vector<std::string>& args) const;
  /// redis-cli's arguments to reach this server: its port, TLS, the password.
  std::vector<std::string> cliCommand() const;
  /// What the server has logged.
  std::string log() const;

 private:
  bool start();

  Config config_;
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ExternalProcess> process_;
  bool started_ = false;
  bool paused_ = false;
};

}  // namespace testing_support
