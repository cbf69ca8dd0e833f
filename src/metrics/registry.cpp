/*
 * Registers metric series under named families and writes them all as one text page. Every
 * registration goes through add(), which checks names and text, finds or creates the family and
 * appends a series holding just its labels; the calling method then moves in the metric object or
 * the callback. Rendering walks families and series in registration order and prints each from the
 * holder that is set. Metric objects sit on the heap, so the references handed out stay valid
 * while the vectors grow.
 */
#include "metrics/registry.h"

#include <limits>
#include <stdexcept>

#include "metrics/text_format.h"

namespace metrics {

// One labelled series. The registering method sets one of the four holders, and render() tells the
// kinds apart by which one is set, with the histogram as the last case.
struct Registry::Series {
  std::string labels;  // rendered: name="value",... without braces
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::function<double()> read;
  std::unique_ptr<Histogram> histogram;
};

// Type, help, label names and bounds are fixed by the first registration of the name; later ones
// must match them exactly.
struct Registry::Family {
  std::string name;
  std::string help;
  Type type;
  std::vector<std::string> labelNames;
  std::vector<double> bounds;
  std::vector<Series> series;
};

namespace {

// The order of the names must follow the enumerators of Registry::Type, since render() casts the
// enumerator to this index.
const char* typeName(int type) {
  static const char* const names[] = {"counter", "gauge", "histogram"};
  return names[type];
}

[[noreturn]] void reject(std::string_view name, std::string_view why) {
  throw std::invalid_argument("metric " + std::string(name) + ": " + std::string(why));
}

// The text doubles as the identity of a series: add() compares it to find duplicates. Labels
// {code, 200} and {path, /a} give code="200",path="/a"; in the other order they would count as
// another text.
std::string renderLabels(std::string_view name, const Labels& labels, bool histogram) {
  std::string text;
  for (const auto& [label, value] : labels) {
    if (!isValidLabelName(label)) reject(name, "invalid label name \"" + label + "\"");
    // render() adds le itself to each bucket line, so a caller's le would appear twice there.
    if (histogram && label == "le") reject(name, "a histogram cannot have the label \"le\"");
    if (!isValidUtf8(value)) reject(name, "label value of " + label + " is not UTF-8");
    for (const auto& [other, unused] : labels) {
      // Only earlier labels are compared; the address test stops the scan at the label itself.
      if (&other == &label) break;
      if (other == label) reject(name, "label " + label + " given twice");
    }
    if (!text.empty()) text += ',';
    text += label;
    text += "=\"";
    appendLabelValue(text, value);
    text += '"';
  }
  return text;
}

/// One sample line: name{labels,extra} value.
template <class Value>
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, std::string_view extra, Value value) {
  out += name;
  out += suffix;
  // Without labels and extra there are no braces; with both, a comma joins them, as in
  // x_bucket{a="b",le="1"} 3.
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

// A throwing callback costs its own sample, not the whole page.
double readSafely(const std::function<double()>& read) {
  try {
    return read();
  } catch (...) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace

Registry::Registry(unsigned stripes) : stripes_(stripes == 0 ? defaultStripes() : stripes) {}
// Defined here because destroying families_ needs the complete Family.
Registry::~Registry() = default;

// Every rejection comes before families_ changes, so a refused call leaves the registry as it was.
// The checks that need no shared state run before the lock is taken.
Registry::Series& Registry::add(Type type, std::string_view name, std::string_view help,
                                const Labels& labels, const std::vector<double>* bounds) {
  if (!isValidMetricName(name)) reject(name, "invalid name");
  if (type == Type::counter && !name.ends_with("_total"))
    reject(name, "a counter's name ends in _total");
  if (!isValidUtf8(help)) reject(name, "help text is not UTF-8");
  std::string labelText = renderLabels(name, labels, type == Type::histogram);
  std::vector<std::string> labelNames;
  for (const auto& l : labels) labelNames.push_back(l.first);

  std::lock_guard lock(mutex_);
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  if (family == nullptr) {
    families_.push_back(std::make_unique<Family>(Family{std::string(name),
                                                        std::string(help),
                                                        type,
                                                        std::move(labelNames),
                                                        bounds ? *bounds : std::vector<double>{},
                                                        {}}));
    family = families_.back().get();
  } else {
    if (family->type != type) reject(name, "registered before as another type");
    if (family->help != help) reject(name, "registered before with another help text");
    if (family->labelNames != labelNames) reject(name, "registered before with other label names");
    if (bounds && family->bounds != *bounds) reject(name, "registered before with other buckets");
    for (const auto& s : family->series) {
      // Two registrations without labels both have empty text, so the second is rejected too.
      if (s.labels == labelText) reject(name, "series {" + labelText + "} registered twice");
    }
  }
  family->series.push_back(Series{std::move(labelText), nullptr, nullptr, {}, nullptr});
  return family->series.back();
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  auto counter = std::make_unique<Counter>(stripes_);
  Counter& result = *counter;
  add(Type::counter, name, help, labels, nullptr).counter = std::move(counter);
  return result;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  auto gauge = std::make_unique<Gauge>(stripes_);
  Gauge& result = *gauge;
  add(Type::gauge, name, help, labels, nullptr).gauge = std::move(gauge);
  return result;
}

void Registry::gaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                             std::function<double()> read) {
  // An empty function would throw at each rendering and show as NaN, so it is refused at
  // registration.
  if (!read) reject(name, "no function to read");
  add(Type::gauge, name, help, labels, nullptr).read = std::move(read);
}

void Registry::counterFunction(std::string_view name, std::string_view help, const Labels& labels,
                               std::function<double()> read) {
  if (!read) reject(name, "no function to read");
  add(Type::counter, name, help, labels, nullptr).read = std::move(read);
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               std::vector<double> bounds, const Labels& labels) {
  // Checks the bounds before anything is registered.
  auto histogram = std::make_unique<Histogram>(stripes_, bounds);
  Histogram& result = *histogram;
  add(Type::histogram, name, help, labels, &bounds).histogram = std::move(histogram);
  return result;
}

std::string Registry::render() const {
  std::string out;
  render(out);
  return out;
}

void Registry::render(std::string& out) const {
  // Held for the whole page, callbacks included, so a callback must not register or render on this
  // same registry: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  std::string le;
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name;
    out += ' ';
    appendHelp(out, f->help);
    out += "\n# TYPE ";
    out += f->name;
    out += ' ';
    out += typeName(static_cast<int>(f->type));
    out += '\n';
    for (const auto& s : f->series) {
      if (s.counter) {
        appendSample(out, f->name, "", s.labels, "", s.counter->value());
      } else if (s.gauge) {
        appendSample(out, f->name, "", s.labels, "", s.gauge->value());
      } else if (s.read) {
        appendSample(out, f->name, "", s.labels, "", readSafely(s.read));
      } else {
        // One snapshot feeds the bucket, sum and count lines of the series.
        Histogram::Snapshot snap = s.histogram->snapshot();
        for (std::size_t b = 0; b < snap.cumulative.size(); ++b) {
          le = "le=\"";
          // An index past the last bound is +Inf: with bounds {0.1, 1}, b = 0 and 1 print 0.1 and
          // 1, and b = 2 prints +Inf.
          if (b < f->bounds.size()) {
            appendValue(le, f->bounds[b]);
          } else {
            le += "+Inf";
          }
          le += '"';
          appendSample(out, f->name, "_bucket", s.labels, le, snap.cumulative[b]);
        }
        appendSample(out, f->name, "_sum", s.labels, "", snap.sum);
        appendSample(out, f->name, "_count", s.labels, "", snap.count());
      }
    }
  }
}

}  // namespace metrics
