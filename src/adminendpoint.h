// The admin listener beside the service's port: the metrics page and the
// liveness and readiness probes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"

/// What the readiness probe asks of the service. An empty function counts
/// as the answer that lets traffic in.
struct Readiness {
  /// The service's port listens and its event loops run.
  std::function<bool()> serving;
  /// A drain has begun: the process is on its way out.
  std::function<bool()> draining;
  /// The store answered its last health check.
  std::function<bool()> storeReady;
};

/// Why the service should get no traffic now ("draining", "starting",
/// "store unavailable", in that order of precedence); "" when it should.
std::string notReadyBecause(const Readiness& readiness);

/// The operator's listener, apart from the service's port, on an address and
/// a thread of its own:
///   GET /metrics  the metrics page
///   GET /livez    200 "ok" whenever it answers at all: the process serves
///   GET /readyz   200 "ok" when the service should get traffic, else 503
///                 "not ready: <why>"
/// Nothing it answers changes what the service's port answers.
class AdminEndpoint {
 public:
  /// `metricsPage` renders the page at each request.
  AdminEndpoint(std::string host, unsigned short port, std::function<std::string()> metricsPage,
                Readiness readiness);
  ~AdminEndpoint();
  AdminEndpoint(const AdminEndpoint&) = delete;
  AdminEndpoint& operator=(const AdminEndpoint&) = delete;

  /// Opens the listener and starts serving it; false with `error` set when
  /// the address cannot be listened on.
  bool listen(std::string& error);
  /// The port listened on.
  unsigned short port() const { return server_->port(); }

 private:
  std::function<std::string()> metricsPage_;
  Readiness readiness_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};
