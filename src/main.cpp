// The lobby service's process: reads the options, makes the store of games,
// routes the endpoints behind the cross-origin layer and serves them, with the
// admin listener beside them when the options ask for one.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adminendpoint.h"
#include "cors/cors.h"
#include "endpoints.h"
#include "gamemanagment.h"
#include "host/notify.h"
#include "host/open_files.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"
#include "http/tls.h"
#include "options.h"
#include "registry/remote_store.h"
#include "registry/store_health.h"
#include "servicemetrics.h"
#include "serviceobserver.h"
#include "storechoice.h"

namespace {

// Opens /dev/null on the standard descriptors that are closed, so that no
// socket takes their numbers and no log line is written into a connection.
void fillClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free number: `fd` itself, since those below it are open.
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
}

/// Says that the service starts, in one unbuffered write; if standard output
/// is a closed pipe, SIGPIPE ends the process here. Any other failure to
/// write the line is ignored.
void writeStartLine() {
  static constexpr std::string_view kStartLine = "Starting Tavlora Server\n";
  if (::write(STDOUT_FILENO, kStartLine.data(), kStartLine.size()) < 0) {
    // Nothing to do: the service runs without its start-up line.
  }
}

/// The create limit, when the options set one, as the create endpoint uses it.
struct CreateLimitInUse {
  std::unique_ptr<limit::CreateLimiter> limiter;
  std::unique_ptr<const limit::TrustedProxies> proxies;
  std::optional<CreateLimit> limit;
};

/// Makes the create endpoint keep to the options' create limit, if any, and
/// the metrics read how many clients it counts. The result must outlive serving.
std::unique_ptr<CreateLimitInUse> startCreateLimit(const Options& options,
                                                   ServiceMetricsSources& sources) {
  auto inUse = std::make_unique<CreateLimitInUse>();
  inUse->proxies = std::make_unique<const limit::TrustedProxies>(options.trustedProxies);
  if (options.createLimit) {
    inUse->limiter = std::make_unique<limit::CreateLimiter>(*options.createLimit);
    inUse->limit.emplace(CreateLimit{*inUse->limiter, *inUse->proxies});
    useCreateLimit(&*inUse->limit);
    const limit::CreateLimiter* limiter = inUse->limiter.get();
    sources.createLimitBuckets = [limiter] { return static_cast<double>(limiter->size()); };
  }
  return inUse;
}

/// The service's metrics, what counts in them, and the admin listener that
/// shows them with the probes; all null unless the options ask for them.
struct Monitoring {
  std::unique_ptr<ServiceMetrics> metrics;
  std::unique_ptr<MetricsObserver> observer;
  std::unique_ptr<AdminEndpoint> admin;
};

/// Makes the metrics the options ask for, reading `sources`, and has the
/// endpoints and a network store count in them.
Monitoring startMonitoring(const Options& options, const ServiceMetricsSources& sources,
                           Readiness readiness) {
  Monitoring monitoring;
  if (!options.metrics) return monitoring;
  monitoring.metrics = std::make_unique<ServiceMetrics>(sources);
  addProcessMetrics(monitoring.metrics->registry(), serverVersion());
  useServiceMetrics(monitoring.metrics.get());
  countStoreCallsIn(monitoring.metrics.get());
  monitoring.observer = std::make_unique<MetricsObserver>(*monitoring.metrics);
  monitoring.admin = std::make_unique<AdminEndpoint>(
      options.metricsHost, options.metricsPort,
      [m = monitoring.metrics.get()] { return m->render(); }, std::move(readiness));
  return monitoring;
}

/// Probes a network store once before serving and starts its health checks.
/// A store out of reach is no reason not to start: it is said once, and
/// requests are answered 503 until it answers, which its health checks tell.
/// A store that refuses the configuration will not mend by waiting: null then.
std::unique_ptr<registry::StoreHealth> startStoreHealth(registry::RemoteStore& remote) {
  const registry::Probe probe = remote.probe();
  if (probe.misconfigured) {
    http::logLine("registry: " + remote.name() + ": " + probe.cause);
    return nullptr;
  }
  if (!probe.cause.empty()) {
    http::logLine("registry: " + remote.name() + " cannot be reached (" + probe.cause +
                  "); requests are answered 503 until it can");
  }
  return std::make_unique<registry::StoreHealth>(remote, storeLog, probe.cause.empty());
}

/// Warns when the listener's certificate has expired or soon will.
void warnIfExpiring(const http::TlsConfig& tls) {
  const std::string warning =
      http::tlsExpiryWarning(tls.files().certFile, tls.expiry(), std::time(nullptr));
  if (!warning.empty()) http::logLine(warning);
}

/// SIGHUP: the listener's certificate and key are read again, for the
/// handshakes from now on. A pair that cannot serve leaves the one in use.
void rereadOnHangup(http::TlsConfig* tls) {
  if (tls == nullptr) {
    http::logLine("SIGHUP: nothing to re-read; the service speaks plain http");
    return;
  }
  std::string error;
  if (!tls->reload(error)) {
    http::logLine(error + "; new connections go on with the certificate in use");
    return;
  }
  http::logLine("tls: re-read " + tls->files().certFile + " and " + tls->files().keyFile +
                "; new connections use them (the certificate is valid until " +
                http::utcText(tls->expiry()) + ")");
  warnIfExpiring(*tls);
}

}  // namespace

int main(int argc, char* argv[]) {
  fillClosedStandardDescriptors();
  Options options;
  if (const auto status = parseOptions(argc, argv, options, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  std::string error;
  // The listener's certificate and key are read before anything starts:
  // a pair that cannot serve ends the process here.
  std::shared_ptr<http::TlsConfig> tls;
  if (!options.tlsCertFile.empty()) {
    tls = http::TlsConfig::load({options.tlsCertFile, options.tlsKeyFile}, error);
    if (!tls) {
      std::cerr << "tavlora-server: " << error << "\n";
      return 1;
    }
  }
  int status = 0;
  ChosenStore chosen = makeStore(options, error, status);
  if (!chosen.store) {
    std::cerr << "tavlora-server: " << error << (status == 2 ? " (see tavlora-server --help)" : "")
              << "\n";
    return status;
  }
  useGameStore(*chosen.store);

  writeStartLine();
  // From here on a peer that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  host::raiseOpenFileLimit();

  if (tls) {
    warnIfExpiring(*tls);
    chosen.sources.tlsCertificateExpiry = [tls] { return static_cast<double>(tls->expiry()); };
  }
  const std::unique_ptr<CreateLimitInUse> createLimit = startCreateLimit(options, chosen.sources);

  // What /readyz reads of the service's port: set once its loops run (the
  // admin listener starts before them), and once a drain begins.
  std::atomic<bool> serving{false};
  std::atomic<bool> draining{false};
  unsigned short listeningPort = 0;
  // A network store's health checks, once they run; declared before the
  // admin listener that reads them, so that they outlive it.
  std::unique_ptr<registry::StoreHealth> storeHealth;
  std::atomic<const registry::StoreHealth*> checkedStore{nullptr};

  Readiness readiness;
  readiness.serving = [&serving] { return serving.load(); };
  readiness.draining = [&draining] { return draining.load(); };
  // The in-memory store is always there; a network store is ready when it
  // answered its last health check.
  readiness.storeReady = [&checkedStore, network = chosen.remote != nullptr] {
    const registry::StoreHealth* health = checkedStore.load(std::memory_order_acquire);
    return !network || (health != nullptr && health->ready());
  };
  const Monitoring monitoring = startMonitoring(options, chosen.sources, std::move(readiness));

  http::Router routes;
  addLobbyEndpoints(routes);
  const http::Handler corsHandler = cors::wrap(routes.handler());

  http::ServerOptions serverOptions;
  serverOptions.host = options.listenHost;
  serverOptions.port = options.listenPort;
  // What the lobby's clients know as "try again in a second".
  serverOptions.overload =
      http::OverloadReply{"application/json", R"({"state":"unavailable_error"})"};
  serverOptions.threads = options.threads;
  serverOptions.tls = tls;
  serverOptions.observer = monitoring.observer.get();
  serverOptions.drainOnSignals = true;
  serverOptions.drainSeconds = options.shutdownTimeoutSeconds;
  // The service manager, where one started the process, learns that it
  // serves once the loops run, and that it stops when the drain begins.
  serverOptions.onHangup = [tls] { rereadOnHangup(tls.get()); };
  serverOptions.onServing = [&serving, &listeningPort] {
    serving = true;
    host::notifyReady("serving on port " + std::to_string(listeningPort));
  };
  serverOptions.onDrain = [&draining] {
    draining = true;
    host::notifyStopping();
  };
  // The server's own refusals for its limits (a body too large, no memory to
  // hold a request) carry the cross-origin headers too, so that a page can
  // read them.
  serverOptions.refusalHeaders = cors::addActualRequestHeaders;
  http::Server server(corsHandler, serverOptions);
  if (!server.listen(error)) {
    http::logLine(error);
    return 1;
  }
  listeningPort = server.port();
  if (monitoring.admin && !monitoring.admin->listen(error)) {
    http::logLine("metrics: " + error);
    return 1;
  }
  if (chosen.remote != nullptr) {
    storeHealth = startStoreHealth(*chosen.remote);
    if (!storeHealth) return 1;
    checkedStore.store(storeHealth.get(), std::memory_order_release);
  }
  error = server.serve();
  if (error.empty()) return 0;  // drained after a signal
  http::logLine(error);
  return 1;
}
