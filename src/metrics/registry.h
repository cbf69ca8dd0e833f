#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/striped.h"

namespace metrics {

/// Label names and values of one series, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

/// The set of metrics a process exposes, and their rendering as a page of the
/// Prometheus text format. Series are registered up front with fixed labels and
/// live as long as the registry; the references handed out are updated without
/// any lock. Metrics of one name form a family: one type, one help text, one
/// list of label names.
class Registry {
 public:
  /// `stripes`: how many threads can count without sharing a cache line; 0
  /// for one per hardware thread.
  explicit Registry(unsigned stripes = 0);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each throws std::invalid_argument for an invalid name, label or help text,
  // a family whose type, help or label names differ from an earlier one of the
  // same name, or a series registered twice.

  /// A counter; its name must end in "_total".
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  /// A gauge that is raised and lowered in place.
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  /// A gauge whose value `read` gives at each rendering, called with the
  /// registry's lock held. A `read` that throws renders as NaN.
  void gaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                     std::function<double()> read);
  /// A counter whose value `read` gives at each rendering, for counts kept
  /// elsewhere; the same rules as for a counter and for gaugeFunction().
  void counterFunction(std::string_view name, std::string_view help, const Labels& labels,
                       std::function<double()> read);
  /// A histogram with the given bucket bounds (without +Inf); "le" is not
  /// allowed among its labels.
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                       const Labels& labels = {});

  /// The page: per family its HELP and TYPE lines, then one line per sample.
  std::string render() const;
  /// The same, appended to `out`.
  void render(std::string& out) const;

 private:
  enum class Type { counter, gauge, histogram };
  struct Series;
  struct Family;
  Series& add(Type type, std::string_view name, std::string_view help, const Labels& labels,
              const std::vector<double>* bounds);

  unsigned stripes_;
  mutable std::mutex mutex_;  // guards families_: registration and rendering, never counting
  std::vector<std::unique_ptr<Family>> families_;
};

}  // namespace metrics
