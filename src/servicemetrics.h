// The lobby service's own metrics: its requests by route and outcome, its
// connections, its store's errors and latencies, and the process's figures.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "metrics/registry.h"
#include "registry/call_error.h"

/// What the lobby service's metrics read when they are rendered rather than
/// count as they happen. An empty function leaves its gauge out.
struct ServiceMetricsSources {
  std::function<double()> gamesStored;
  std::function<double()> registryBytes;
  std::function<double()> registryBudgetBytes;
  /// The games live in a network store: export its errors and latencies.
  bool networkStore = false;
  /// Games the in-memory store forgot: past their time to live, and for room.
  std::function<double()> gamesExpired;
  std::function<double()> gamesDropped;
  /// Clients the create limit holds a bucket for.
  std::function<double()> createLimitBuckets;
  /// When the listener's certificate stops being valid, in Unix seconds.
  std::function<double()> tlsCertificateExpiry;
};

/// The lobby service's metrics, one call per event. Every series exists from
/// the start, so a rate over it is defined before the first event.
class ServiceMetrics {
 public:
  /// What requests are counted by: an endpoint's route, or other for every
  /// path that no endpoint answers. The endpoint table (endpoints.h) names the
  /// route of each path.
  enum class Route : unsigned char { creategame, joingame, other };
  enum class StoreOperation : unsigned char { store, find };

  explicit ServiceMetrics(const ServiceMetricsSources& sources = {}, unsigned stripes = 0);
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // How a request ended; exactly one of these per request.
  void created() { count(Route::creategame, kCreated); }
  void joined() { count(Route::joingame, kJoined); }
  void gameNotFound() { count(Route::joingame, kGameNotFound); }
  /// For an endpoint's route, not other.
  void jsonError(Route r) { count(r, kJsonError); }
  void unavailable(Route r) { count(r, kUnavailable); }
  /// A create refused by the per-client create limit.
  void rateLimited() { count(Route::creategame, kRateLimited); }
  void preflight(Route r) { count(r, kPreflight); }
  void routeNotFound() { count(Route::other, kRouteNotFound); }
  void redirect() { count(Route::other, kRedirect); }
  /// A request the HTTP layer answered itself with an error status (4xx or 5xx).
  void refused(Route r, int status) { count(r, status >= 500 ? kRefused5xx : kRefused4xx); }

  /// From the first byte of the request to the reply handed to the socket.
  template <class Rep, class Period>
  void requestDuration(Route r, std::chrono::duration<Rep, Period> d) {
    duration_[index(r)]->observe(d);
  }

  void connectionOpened() { openConnections_->increment(); }
  void connectionClosed() { openConnections_->decrement(); }
  void requestStarted() { inProgress_->increment(); }
  void requestFinished() { inProgress_->decrement(); }

  /// Counts a failed store call by its reason (a refused greeting counts as
  /// a connection's failure; kNone counts nothing). No-ops unless the
  /// sources named a network store.
  void storeError(registry::CallError e) {
    const std::size_t reason = storeErrorReason(e);
    if (reason < storeErrors_.size()) {
      if (auto* c = storeErrors_[reason]) c->add();
    }
  }
  template <class Rep, class Period>
  void storeLatency(StoreOperation op, std::chrono::duration<Rep, Period> d) {
    if (auto* h = storeLatency_[static_cast<std::size_t>(op)]) h->observe(d);
  }

  std::string render() const { return registry_.render(); }
  metrics::Registry& registry() { return registry_; }

 private:
  enum Outcome : std::size_t {
    kCreated,
    kJoined,
    kGameNotFound,
    kJsonError,
    kUnavailable,
    kRateLimited,
    kPreflight,
    kRouteNotFound,
    kRedirect,
    kRefused4xx,
    kRefused5xx,
    kOutcomes
  };
  static constexpr std::size_t index(Route r) { return static_cast<std::size_t>(r); }
  static constexpr std::size_t kRoutes = static_cast<std::size_t>(Route::other) + 1;
  void count(Route r, Outcome o) {
    if (metrics::Counter* c = requests_[index(r)][o]) c->add();
  }

  metrics::Registry registry_;
  // Only the pairs that can happen are registered; a call for any other counts nothing.
  std::array<std::array<metrics::Counter*, kOutcomes>, kRoutes> requests_{};
  std::array<metrics::Histogram*, kRoutes> duration_{};
  metrics::Gauge* openConnections_ = nullptr;
  metrics::Gauge* inProgress_ = nullptr;
  /// The counter of each reason, in the order of kStoreErrorNames.
  static std::size_t storeErrorReason(registry::CallError e);
  std::array<metrics::Counter*, 4> storeErrors_{};
  std::array<metrics::Histogram*, 2> storeLatency_{};
};

/// Adds the process's own metrics as Prometheus's clients name them
/// (process_resident_memory_bytes, process_cpu_seconds_total,
/// process_open_fds, process_max_fds, process_start_time_seconds), read from
/// `root`'s proc at each rendering, and tavlora_build_info{version} 1.
void addProcessMetrics(metrics::Registry& registry, std::string_view version,
                       const std::filesystem::path& root = "/");
