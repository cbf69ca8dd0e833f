// The observers that count the HTTP server's and the network store's events
// in the service's metrics.
#include "serviceobserver.h"

#include <atomic>

#include "cors/cors.h"
#include "endpoints.h"

void MetricsObserver::requestEnded(const http::Request& request, const http::ResponseWriter& reply,
                                   Answer answer, std::chrono::steady_clock::duration elapsed) {
  metrics_.requestFinished();
  if (answer == Answer::kDropped) return;
  const ServiceMetrics::Route route = routeOf(request.path());
  metrics_.requestDuration(route, elapsed);
  const int status = reply.status();
  if (answer == Answer::kRefused) {
    metrics_.refused(route, status);
  } else if (cors::isPreflight(request)) {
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

namespace {

/// Where a network store's calls are counted, once the metrics exist.
std::atomic<ServiceMetrics*> storeMetrics{nullptr};

}  // namespace

void countStoreCallsIn(ServiceMetrics* metrics) {
  storeMetrics.store(metrics, std::memory_order_release);
}

void countStoreCall(registry::Operation operation, registry::Status, registry::CallError failure,
                    std::chrono::nanoseconds took) {
  ServiceMetrics* metrics = storeMetrics.load(std::memory_order_acquire);
  if (metrics == nullptr) return;
  metrics->storeLatency(operation == registry::Operation::kAdd
                            ? ServiceMetrics::StoreOperation::store
                            : ServiceMetrics::StoreOperation::find,
                        took);
  metrics->storeError(failure);
}
