// What feeds the service's metrics from the layers below: the observer of the
// HTTP server's connections and requests, and the observer of a network
// store's calls.
#pragma once

#include <chrono>

#include "http/observer.h"
#include "registry/remote_store.h"
#include "servicemetrics.h"

/// Counts what the HTTP server sees in the service's metrics: connections,
/// requests in progress, durations, and the outcomes no endpoint counts.
class MetricsObserver final : public http::Observer {
 public:
  explicit MetricsObserver(ServiceMetrics& metrics) : metrics_(metrics) {}

  void connectionOpened() override { metrics_.connectionOpened(); }
  void connectionClosed() override { metrics_.connectionClosed(); }
  void requestStarted() override { metrics_.requestStarted(); }
  void requestEnded(const http::Request& request, const http::ResponseWriter& reply, Answer answer,
                    std::chrono::steady_clock::duration elapsed) override;

 private:
  ServiceMetrics& metrics_;
};

/// Makes countStoreCall() count in `metrics` (null: nowhere, as before the
/// first call). May be called while calls are counted.
void countStoreCallsIn(ServiceMetrics* metrics);

/// A network store's observer of its calls (registry::CallObserver): counts
/// each call's latency and failure in the metrics countStoreCallsIn() named.
void countStoreCall(registry::Operation operation, registry::Status, registry::CallError failure,
                    std::chrono::nanoseconds took);
