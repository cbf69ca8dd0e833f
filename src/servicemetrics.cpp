// The lobby service's metrics: the series each route and outcome has, and the
// process's own figures read from proc.
#include "servicemetrics.h"

#include "host/process.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kOutcomeNames[] = {
    "created",   "joined",          "game_not_found", "json_error",  "unavailable", "rate_limited",
    "preflight", "route_not_found", "redirect",       "refused_4xx", "refused_5xx",
};
/// The reasons of tavlora_store_errors_total, as storeErrorReason() numbers them.
constexpr const char* kStoreErrorNames[] = {"timeout", "connection", "error_reply", "bad_reply"};
constexpr const char* kStoreOperationNames[] = {"store", "find"};

}  // namespace

ServiceMetrics::ServiceMetrics(const ServiceMetricsSources& sources, unsigned stripes)
    : registry_(stripes) {
  // Each route's label, and the outcomes it can have, registered in the
  // order they are listed.
  struct RouteSeries {
    Route route;
    const char* label;
    std::vector<Outcome> outcomes;
  };
  const RouteSeries routes[kRoutes] = {
      {Route::creategame,
       "creategame",
       {kCreated, kJsonError, kUnavailable, kRateLimited, kPreflight, kRefused4xx, kRefused5xx}},
      {Route::joingame,
       "joingame",
       {kJoined, kGameNotFound, kJsonError, kUnavailable, kPreflight, kRefused4xx, kRefused5xx}},
      {Route::other, "other", {kRouteNotFound, kRedirect, kPreflight, kRefused4xx, kRefused5xx}},
  };
  for (const RouteSeries& r : routes) {
    for (Outcome o : r.outcomes) {
      requests_[index(r.route)][o] = &registry_.counter(
          "tavlora_http_requests_total", "Requests answered, by route and outcome.",
          {{"route", r.label}, {"outcome", kOutcomeNames[o]}});
    }
  }
  for (const RouteSeries& r : routes) {
    duration_[index(r.route)] =
        &registry_.histogram("tavlora_http_request_duration_seconds",
                             "Time from a request's first byte to its reply, by route.",
                             metrics::latencyBuckets(), {{"route", r.label}});
  }
  openConnections_ = &registry_.gauge("tavlora_http_open_connections", "Client connections open.");
  inProgress_ =
      &registry_.gauge("tavlora_http_requests_in_progress", "Requests read and not yet answered.");
  if (sources.gamesStored) {
    registry_.gaugeFunction("tavlora_games_stored", "Games in the registry.", {},
                            sources.gamesStored);
  }
  if (sources.registryBytes) {
    registry_.gaugeFunction("tavlora_registry_bytes", "Bytes the registry's games take.", {},
                            sources.registryBytes);
  }
  if (sources.registryBudgetBytes) {
    registry_.gaugeFunction("tavlora_registry_budget_bytes",
                            "Bytes the registry may take; past it the oldest games are forgotten.",
                            {}, sources.registryBudgetBytes);
  }
  if (sources.gamesExpired) {
    registry_.counterFunction("tavlora_games_expired_total",
                              "Games forgotten because their time to live had passed.", {},
                              sources.gamesExpired);
  }
  if (sources.gamesDropped) {
    registry_.counterFunction("tavlora_games_dropped_total",
                              "Games forgotten, oldest first, to make room for new ones.", {},
                              sources.gamesDropped);
  }
  if (sources.createLimitBuckets) {
    registry_.gaugeFunction("tavlora_create_limit_buckets",
                            "Clients whose creates the create limit is counting.", {},
                            sources.createLimitBuckets);
  }
  if (sources.tlsCertificateExpiry) {
    registry_.gaugeFunction("tavlora_tls_certificate_expiry_seconds",
                            "When the certificate that new TLS handshakes use stops being valid "
                            "(its notAfter), in seconds since the Unix epoch.",
                            {}, sources.tlsCertificateExpiry);
  }
  if (sources.networkStore) {
    for (std::size_t e = 0; e < storeErrors_.size(); ++e) {
      storeErrors_[e] =
          &registry_.counter("tavlora_store_errors_total", "Store requests that failed, by reason.",
                             {{"reason", kStoreErrorNames[e]}});
    }
    for (std::size_t op = 0; op < storeLatency_.size(); ++op) {
      storeLatency_[op] = &registry_.histogram(
          "tavlora_store_request_duration_seconds",
          "Time from sending a store request to its answer, by operation.",
          metrics::latencyBuckets(), {{"operation", kStoreOperationNames[op]}});
    }
  }
}

namespace {

/// A figure that could not be read renders as NaN.
template <class T>
double present(const std::optional<T>& value) {
  return value ? static_cast<double>(*value) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void addProcessMetrics(metrics::Registry& registry, std::string_view version,
                       const std::filesystem::path& root) {
  registry.gaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                         [root] { return present(host::residentMemoryBytes(root)); });
  registry.counterFunction("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", {},
                           [root] { return present(host::cpuSeconds(root)); });
  registry.gaugeFunction("process_open_fds", "Number of open file descriptors.", {},
                         [root] { return present(host::openDescriptors(root)); });
  registry.gaugeFunction("process_max_fds", "Maximum number of open file descriptors.", {},
                         [root] { return present(host::maxDescriptors(root)); });
  registry.gaugeFunction("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.", {},
                         [root] { return present(host::startTimeSeconds(root)); });
  registry.gaugeFunction("tavlora_build_info", "The version of the running server; always 1.",
                         {{"version", std::string(version)}}, [] { return 1.0; });
}

std::size_t ServiceMetrics::storeErrorReason(registry::CallError e) {
  switch (e) {
    case registry::CallError::kTimeout:
      return 0;
    case registry::CallError::kConnection:
    case registry::CallError::kRefused:
    case registry::CallError::kTls:
      return 1;
    case registry::CallError::kErrorReply:
      return 2;
    case registry::CallError::kBadReply:
      return 3;
    case registry::CallError::kNone:
      break;
  }
  return std::size(kStoreErrorNames);
}
