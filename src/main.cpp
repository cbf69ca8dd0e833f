#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "adminendpoint.h"
#include "cors/cors.h"
#include "gamemanagment.h"
#include "host/notify.h"
#include "host/open_files.h"
#include "host/resources.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/text_format.h"
#include "options.h"
#include "randomstring.h"
#include "registry/memory_store.h"
#include "registry/redis_url.h"
#include "registry/remote_store.h"
#include "registry/store_health.h"
#include "servicemetrics.h"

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

/// Runs a store's expiry from a thread of its own, so that games past their
/// time to live give their memory back also while nobody creates a game.
class ExpirySweeper {
 public:
  ExpirySweeper(registry::MemoryStore& store, std::chrono::milliseconds every)
      : thread_([&store, every](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          while (!wake.wait_for(lock, stop, every, [] { return false; })) store.expire();
        }) {}

 private:
  std::jthread thread_;
};

/// The store the options name, and what the metrics read of it.
struct ChosenStore {
  std::unique_ptr<registry::Store> store;
  std::unique_ptr<ExpirySweeper> sweeper;   // stopped before the store goes
  registry::RemoteStore* remote = nullptr;  // the store, when it is on the network
  ServiceMetricsSources sources;
};

/// Where a network store's calls are counted, once the metrics exist.
std::atomic<ServiceMetrics*> storeMetrics{nullptr};

void countStoreCall(registry::Operation operation, registry::Status, registry::StoreFailure failure,
                    std::chrono::nanoseconds took) {
  ServiceMetrics* metrics = storeMetrics.load(std::memory_order_acquire);
  if (metrics == nullptr) return;
  metrics->storeLatency(operation == registry::Operation::kAdd
                            ? ServiceMetrics::StoreOperation::store
                            : ServiceMetrics::StoreOperation::find,
                        took);
  switch (failure) {
    case registry::StoreFailure::kNone:
      break;
    case registry::StoreFailure::kTimeout:
      metrics->storeError(ServiceMetrics::StoreError::timeout);
      break;
    case registry::StoreFailure::kConnection:
      metrics->storeError(ServiceMetrics::StoreError::connection);
      break;
    case registry::StoreFailure::kErrorReply:
      metrics->storeError(ServiceMetrics::StoreError::errorReply);
      break;
    case registry::StoreFailure::kBadReply:
      metrics->storeError(ServiceMetrics::StoreError::badReply);
      break;
  }
}

/// The in-memory store's budget when the options give none and the memory
/// the process may use cannot be read.
constexpr std::size_t kFallbackRegistryBytes = std::size_t{1} << 30;

/// Bytes the in-memory store may hold: --max-registry-bytes, else half the
/// memory the process may use.
std::size_t registryBudget(const Options& options) {
  if (options.maxRegistryBytes != 0) return options.maxRegistryBytes;
  const std::optional<std::uint64_t> half = host::defaultRegistryBudgetBytes();
  if (!half || *half == 0) return kFallbackRegistryBytes;
  return static_cast<std::size_t>(*half);
}

/// Lines about a network store, in the service's log.
void storeLog(std::string_view line) {
  http::logLine("registry: " + std::string(line));
}

/// The store that `options` name; no store, with `error` set and `status`
/// the exit status, when it cannot be made: 2 for a bad option, 1 for a
/// password file that cannot be read.
ChosenStore makeStore(const Options& options, std::string& error, int& status) {
  ChosenStore chosen;
  if (options.registry == "memory") {
    const std::size_t budget = registryBudget(options);
    auto memory = std::make_unique<registry::MemoryStore>(
        static_cast<std::uint64_t>(src().draw()) << 1,
        registry::MemorySettings{budget, options.gameTtl, {}}, [budget] {
          http::logLine("registry: the in-memory registry has reached its budget of " +
                        std::to_string(budget) +
                        " bytes; the oldest games are forgotten to make room for new ones");
        });
    registry::MemoryStore* m = memory.get();
    chosen.sources.gamesStored = [m] { return static_cast<double>(m->size()); };
    chosen.sources.registryBytes = [m] { return static_cast<double>(m->bytesUsed()); };
    chosen.sources.registryBudgetBytes = [m] { return static_cast<double>(m->maxBytes()); };
    chosen.sources.gamesExpired = [m] { return static_cast<double>(m->gamesExpired()); };
    chosen.sources.gamesDropped = [m] { return static_cast<double>(m->gamesDropped()); };
    if (options.gameTtl.count() != 0) {
      const auto slice = options.gameTtl / registry::MemoryStore::kSlicesPerTtl;
      chosen.sweeper = std::make_unique<ExpirySweeper>(
          *m, std::clamp<std::chrono::milliseconds>(slice, std::chrono::milliseconds(10),
                                                    std::chrono::seconds(1)));
    }
    chosen.store = std::move(memory);
    return chosen;
  }
  // The message leaves the URL out: it may hold a password.
  std::string why;
  std::optional<registry::RedisUrl> url = registry::parseRedisUrl(options.registry, why);
  status = 2;
  if (!url) {
    error = "the argument for option '--registry' is invalid: " + why;
    return chosen;
  }
  if (!options.registryPasswordFile.empty()) {
    // "USER:@" names a user whose password is in the file.
    if (url->password && !url->password->empty()) {
      error =
          "the --registry URL holds a password and --registry-password-file names one; "
          "give one of them";
      return chosen;
    }
    std::string password;
    if (!readSecretFile(options.registryPasswordFile, password, why)) {
      error = "--registry-password-file: " + why;
      status = 1;
      return chosen;
    }
    url->password = std::move(password);
  }
  registry::RemoteStoreOptions remoteOptions{std::chrono::milliseconds(options.registryTimeoutMs),
                                             countStoreCall};
  remoteOptions.ttl = options.gameTtl;
  remoteOptions.log = storeLog;
  auto remote = registry::makeRemoteStore(*url, std::move(remoteOptions));
  chosen.remote = remote.get();
  chosen.sources.networkStore = true;
  chosen.store = std::move(remote);
  return chosen;
}

/// Counts what the HTTP server sees in the service's metrics: connections,
/// requests in progress, durations, and the outcomes no endpoint counts.
class MetricsObserver final : public http::Observer {
 public:
  explicit MetricsObserver(ServiceMetrics& metrics) : metrics_(metrics) {}

  void connectionOpened() override { metrics_.connectionOpened(); }
  void connectionClosed() override { metrics_.connectionClosed(); }
  void requestStarted() override { metrics_.requestStarted(); }
  void requestEnded(const http::Request& request, const http::ResponseWriter& reply, Answer answer,
                    std::chrono::steady_clock::duration elapsed) override {
    metrics_.requestFinished();
    if (answer == Answer::kDropped) return;
    const ServiceMetrics::Route route = ServiceMetrics::routeOf(request.path());
    metrics_.requestDuration(route, elapsed);
    const int status = reply.status();
    if (answer == Answer::kRefused) {
      metrics_.refused(route, status);
    } else if (request.method() == "OPTIONS" &&
               !request.header("Access-Control-Request-Method").empty()) {
      metrics_.preflight(route);
    } else if (route == ServiceMetrics::Route::other) {
      // The endpoints count their own outcomes; the router's are these.
      if (status == 301) {
        metrics_.redirect();
      } else if (status == 404) {
        metrics_.routeNotFound();
      } else if (status >= 400) {
        metrics_.refused(route, status);
      }
    }
  }

 private:
  ServiceMetrics& metrics_;
};

}  // namespace

int main(int argc, char* argv[]) {
  fillClosedStandardDescriptors();
  Options options;
  if (const auto status = parseOptions(argc, argv, options, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  std::string error;
  int status = 0;
  ChosenStore chosen = makeStore(options, error, status);
  if (!chosen.store) {
    std::cerr << "tavlora-server: " << error << (status == 2 ? " (see tavlora-server --help)" : "")
              << "\n";
    return status;
  }
  useGameStore(*chosen.store);

  // One unbuffered write; if standard output is a closed pipe, SIGPIPE ends the
  // process here. Any other failure to write the line is ignored.
  static constexpr std::string_view kStartLine = "Starting Tavlora Server\n";
  if (::write(STDOUT_FILENO, kStartLine.data(), kStartLine.size()) < 0) {
    // Nothing to do: the service runs without its start-up line.
  }
  // From here on a peer that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  host::raiseOpenFileLimit();

  // The create limit, when the options set one; it lives as long as serving does.
  std::unique_ptr<limit::CreateLimiter> limiter;
  const limit::TrustedProxies proxies(options.trustedProxies);
  std::optional<CreateLimit> createLimit;
  if (options.createLimit) {
    limiter = std::make_unique<limit::CreateLimiter>(*options.createLimit);
    createLimit.emplace(CreateLimit{*limiter, proxies});
    useCreateLimit(&*createLimit);
    const limit::CreateLimiter* l = limiter.get();
    chosen.sources.createLimitBuckets = [l] { return static_cast<double>(l->size()); };
  }

  // What /readyz reads of the service's port: set once its loops run (the
  // admin listener starts before them), and once a drain begins.
  std::atomic<bool> serving{false};
  std::atomic<bool> draining{false};
  unsigned short listeningPort = 0;
  // A network store's health checks, once they run; declared before the
  // admin listener that reads them, so that they outlive it.
  std::unique_ptr<registry::StoreHealth> storeHealth;
  std::atomic<const registry::StoreHealth*> checkedStore{nullptr};

  std::unique_ptr<ServiceMetrics> metrics;
  std::unique_ptr<MetricsObserver> observer;
  std::unique_ptr<AdminEndpoint> admin;
  if (options.metrics) {
    metrics = std::make_unique<ServiceMetrics>(chosen.sources);
    addProcessMetrics(metrics->registry(), serverVersion());
    useServiceMetrics(metrics.get());
    storeMetrics.store(metrics.get(), std::memory_order_release);
    observer = std::make_unique<MetricsObserver>(*metrics);
    Readiness readiness;
    readiness.serving = [&serving] { return serving.load(); };
    readiness.draining = [&draining] { return draining.load(); };
    // The in-memory store is always there; a network store is ready when
    // it answered its last health check.
    readiness.storeReady = [&checkedStore, network = chosen.remote != nullptr] {
      const registry::StoreHealth* health = checkedStore.load(std::memory_order_acquire);
      return !network || (health != nullptr && health->ready());
    };
    admin = std::make_unique<AdminEndpoint>(
        options.metricsHost, options.metricsPort, [m = metrics.get()] { return m->render(); },
        std::move(readiness));
  }

  http::Router mux;
  mux.handle("/tavlora/creategame", newGame);
  mux.handle("/tavlora/joingame", joinGame);
  const http::Handler corsHandler = cors::wrap(mux.handler());

  http::ServerOptions serverOptions;
  serverOptions.host = options.listenHost;
  serverOptions.port = options.listenPort;
  // What the lobby's clients know as "try again in a second".
  serverOptions.overload =
      http::OverloadReply{"application/json", R"({"state":"unavailable_error"})"};
  serverOptions.threads = options.threads;
  serverOptions.observer = observer.get();
  serverOptions.drainOnSignals = true;
  serverOptions.drainSeconds = options.shutdownTimeoutSeconds;
  // The service manager, where one started the process, learns that it
  // serves once the loops run, and that it stops when the drain begins.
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
  if (admin && !admin->listen(error)) {
    http::logLine("metrics: " + error);
    return 1;
  }
  // A store out of reach is no reason not to start: it is said once, and
  // requests are answered 503 until it answers, which its health checks
  // tell. A store that refuses the configuration will not mend by waiting.
  if (chosen.remote != nullptr) {
    const registry::Probe probe = chosen.remote->probe();
    if (probe.misconfigured) {
      http::logLine("registry: " + chosen.remote->name() + ": " + probe.cause);
      return 1;
    }
    if (!probe.cause.empty()) {
      http::logLine("registry: " + chosen.remote->name() + " cannot be reached (" + probe.cause +
                    "); requests are answered 503 until it can");
    }
    storeHealth =
        std::make_unique<registry::StoreHealth>(*chosen.remote, storeLog, probe.cause.empty());
    checkedStore.store(storeHealth.get(), std::memory_order_release);
  }
  error = server.serve();
  if (error.empty()) return 0;  // drained after a signal
  http::logLine(error);
  return 1;
}
