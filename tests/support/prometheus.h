#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/external_process.h"

namespace testing_support {

/// A real Prometheus server (Debian's `prometheus`) on a free loopback port,
/// scraping the given targets, with its storage in a temporary folder. Stopped
/// by its pid when the object is destroyed.
class Prometheus {
 public:
  struct Target {
    std::string job;
    unsigned short port;
    std::string metricsPath = "/metrics";
  };
  /// The health of a scrape target as Prometheus reports it.
  struct TargetHealth {
    std::string job;
    std::string scrapeUrl;
    std::string health;  // "up", "down" or "unknown"
    std::string lastError;
  };

  /// Whether the `prometheus` program is installed.
  static bool available();

  /// Starts Prometheus and waits until it answers as ready; throws
  /// std::runtime_error, with its log, when it does not.
  explicit Prometheus(std::vector<Target> targets,
                      std::chrono::milliseconds scrapeInterval = std::chrono::seconds(1));
  ~Prometheus();

  unsigned short port() const { return port_; }
  /// The active targets, from /api/v1/targets.
  std::vector<TargetHealth> targets();
  /// The value of an instant query that yields one sample, from
  /// /api/v1/query; nothing when it yields none. Throws when it yields more,
  /// or when Prometheus answers with an error.
  std::optional<double> query(std::string_view promql);
  /// What Prometheus has logged.
  std::string log() const { return process_->log(); }

 private:
  /// The body of a GET of `target` (path and query), or "" when no reply came.
  std::string get(std::string_view target);

  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<ExternalProcess> process_;
};

/// `text` percent-encoded for a URL query value.
std::string urlEncode(std::string_view text);

/// What `promtool check metrics` says of a metrics page: its exit status
/// (-1 when it could not be run) and what it wrote.
struct PromtoolVerdict {
  int status = -1;
  std::string said;
};
PromtoolVerdict promtoolCheck(std::string_view page);

}  // namespace testing_support
