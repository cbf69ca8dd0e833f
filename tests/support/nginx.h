#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/external_process.h"

namespace testing_support {

/// nginx (Debian's) as a reverse proxy on a free loopback port, in front of
/// the upstreams on the given loopback ports, configured from the upstream
/// template, running in the foreground in a temporary folder. Stopped by its
/// pid when the object is destroyed.
class Nginx {
 public:
  /// Whether the `nginx` program is installed.
  static bool available();

  /// Writes the configuration, checks it with `nginx -t`, starts nginx and
  /// waits for its port; throws std::runtime_error, with nginx's words, when
  /// any of that fails.
  explicit Nginx(const std::vector<unsigned short>& upstreamPorts);
  ~Nginx();

  unsigned short port() const { return port_; }
  /// The configuration nginx runs with.
  const std::string& config() const { return config_; }
  /// One line per request: method, URI, status and the upstreams tried.
  std::string accessLog() const;
  std::string errorLog() const;
  /// Stops nginx (SIGTERM, then SIGKILL) and returns its wait status.
  int stop();

 private:
  TempDir dir_;
  unsigned short port_;
  std::string config_;
  std::unique_ptr<ExternalProcess> process_;
};

/// The upstream template with its placeholders filled in: @DIR@ (nginx's
/// folder), @PORT@ (where it listens), @SERVERS@ (one server line per
/// upstream port) and @USER@ (a user line when running as root).
std::string nginxConfig(const std::string& dir, unsigned short port,
                        const std::vector<unsigned short>& upstreamPorts);

}  // namespace testing_support
