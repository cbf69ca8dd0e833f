// The admin listener's routes and its thread.
#include "adminendpoint.h"

#include <string_view>
#include <utility>

#include "http/log.h"
#include "metrics/text_format.h"

namespace {

constexpr std::string_view kProbeContentType = "text/plain; charset=utf-8";

bool holds(const std::function<bool()>& check, bool otherwise) {
  return check ? check() : otherwise;
}

/// `body` is taken by value: the coroutine runs after its caller has returned.
boost::asio::awaitable<void> answerProbe(http::ResponseWriter& w, int status, std::string body) {
  w.setHeader("Content-Type", kProbeContentType);
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(body);
  co_return;
}

}  // namespace

std::string notReadyBecause(const Readiness& readiness) {
  if (holds(readiness.draining, false)) return "draining";
  if (!holds(readiness.serving, true)) return "starting";
  if (!holds(readiness.storeReady, true)) return "store unavailable";
  return "";
}

AdminEndpoint::AdminEndpoint(std::string host, unsigned short port,
                             std::function<std::string()> metricsPage, Readiness readiness)
    : metricsPage_(std::move(metricsPage)), readiness_(std::move(readiness)) {
  router_.handle("/metrics",
                 [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                   w.setHeader("Content-Type", metrics::kContentType);
                   w.write(metricsPage_());
                   co_return;
                 });
  router_.handle("/livez", [](http::ResponseWriter& w, http::Request&) {
    return answerProbe(w, 200, "ok\n");
  });
  router_.handle("/readyz", [this](http::ResponseWriter& w, http::Request&) {
    const std::string why = notReadyBecause(readiness_);
    if (why.empty()) return answerProbe(w, 200, "ok\n");
    return answerProbe(w, 503, "not ready: " + why + "\n");
  });
  http::ServerOptions options;
  options.host = std::move(host);
  options.port = port;
  // As on the service's own port: the reply when memory for a request is short.
  options.overload = http::OverloadReply{"application/json", R"({"state":"unavailable_error"})"};
  options.threads = 1;
  server_ = std::make_unique<http::Server>(router_.handler(), options);
}

AdminEndpoint::~AdminEndpoint() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

bool AdminEndpoint::listen(std::string& error) {
  if (!server_->listen(error)) return false;
  thread_ = std::thread([this] {
    const std::string failure = server_->serve();
    if (!failure.empty()) http::logLine("metrics: " + failure);
  });
  return true;
}
