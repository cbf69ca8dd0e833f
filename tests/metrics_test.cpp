// Counters, gauges and histograms: the page they render, registration rules,
// exact totals under concurrent counting, and the service's metric set.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.h"
#include "metrics/slot.h"
#include "metrics/striped.h"
#include "metrics/text_format.h"
#include "servicemetrics.h"
#include "support/external_process.h"
#include "support/prometheus.h"

namespace {

using metrics::Registry;

/// The sample lines of a page: series ("name{labels}") to value text.
std::map<std::string, std::string> samples(const std::string& page) {
  std::map<std::string, std::string> result;
  std::size_t start = 0;
  while (start < page.size()) {
    // On a last line without a newline, find returns npos. The length npos - start is then larger
    // than what is left, so substr takes the rest of the page, and the step below moves start to
    // the end to stop the loop.
    std::size_t end = page.find('\n', start);
    std::string line = page.substr(start, end - start);
    start = end == std::string::npos ? page.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, since a label value may hold spaces itself while the value
    // text has none. If a series came twice, the later value would replace the earlier one here.
    std::size_t space = line.rfind(' ');
    result[line.substr(0, space)] = line.substr(space + 1);
  }
  return result;
}

// Each case fills a registry of its own, and the whole page is compared as one string. Order,
// escaping, number format and the final newline are therefore all fixed by the expected text.
TEST(MetricsPage, Table) {
  struct Case {
    const char* what;
    std::function<void(Registry&)> build;
    std::string page;
  };
  const Case cases[] = {
      {"nothing registered", [](Registry&) {}, ""},
      {"a counter without labels",
       [](Registry& r) { r.counter("jobs_total", "Jobs done.").add(3); },
       "# HELP jobs_total Jobs done.\n# TYPE jobs_total counter\njobs_total 3\n"},
      {"series of one family share HELP and TYPE, keep their order, escape labels and help",
       [](Registry& r) {
         // Help and label values are escaped differently. In help the backslash and the newline
         // are escaped but the quotes stay as they are; in a label value the quotes are escaped as
         // well.
         r.counter("requests_total", "By \"path\"\\code.\nMore.",
                   {{"path", "/a\"b\\c\nd"}, {"code", "200"}})
             .add(2);
         // Same name, help and label names with other label values: this joins the family above
         // instead of starting a new one. It is never counted, and still has its line with 0.
         r.counter("requests_total", "By \"path\"\\code.\nMore.", {{"path", "/"}, {"code", "404"}});
         // This is 2^64 - 1, the largest 64-bit count. A rendering that went through a double
         // would lose its last digits, so counters have to be printed as integers.
         r.counter("other_total", "Other.").add(18446744073709551615u);
       },
       "# HELP requests_total By \"path\"\\\\code.\\nMore.\n"
       "# TYPE requests_total counter\n"
       "requests_total{path=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 2\n"
       "requests_total{path=\"/\",code=\"404\"} 0\n"
       "# HELP other_total Other.\n# TYPE other_total counter\nother_total 18446744073709551615\n"},
      {"a gauge goes below zero",
       [](Registry& r) {
         // 5 added and 7 taken away one by one gives the -2 on the page; an unsigned level would
         // wrap round to a huge number instead.
         auto& g = r.gauge("level", "Level.");
         g.add(5);
         for (int i = 0; i < 7; ++i) g.decrement();
       },
       "# HELP level Level.\n# TYPE level gauge\nlevel -2\n"},
      {"gauges read at rendering; special and large values; a failing read is NaN",
       [](Registry& r) {
         r.gaugeFunction("read", "Read.", {{"k", "half"}}, [] { return 2.5; });
         r.gaugeFunction("read", "Read.", {{"k", "inf"}},
                         [] { return std::numeric_limits<double>::infinity(); });
         r.gaugeFunction("read", "Read.", {{"k", "-inf"}},
                         [] { return -std::numeric_limits<double>::infinity(); });
         // The exception must not leave render(): this one series becomes NaN, and the series
         // registered after it are still written.
         r.gaugeFunction("read", "Read.", {{"k", "throws"}},
                         []() -> double { throw std::runtime_error("no"); });
         r.gaugeFunction("read", "Read.", {{"k", "big"}}, [] { return 1073741824.0; });
         r.gaugeFunction("read", "Read.", {{"k", "small"}}, [] { return 0.0001; });
         // A gauge that keeps its own value shares the family with those read through a function;
         // both have the type gauge, so HELP and TYPE appear once.
         r.gauge("read", "Read.", {{"k", "kept"}}).add(4);
       },
       "# HELP read Read.\n# TYPE read gauge\n"
       "read{k=\"half\"} 2.5\nread{k=\"inf\"} +Inf\nread{k=\"-inf\"} -Inf\n"
       "read{k=\"throws\"} NaN\nread{k=\"big\"} 1.073741824e+09\nread{k=\"small\"} 0.0001\n"
       "read{k=\"kept\"} 4\n"},
      {"histogram buckets are cumulative, bounds inclusive, NaN not counted, le last",
       [](Registry& r) {
         // Traced by bound: -1 is at most 0.0001, which gives 1; 0.25 and 0.5 bring the next
         // bucket to 3, as a value equal to its bound belongs to it; 0.75 and 1 make 5; nothing
         // lies between 1 and 2.5, so 5 again; 4 is only in +Inf, which gives 6. The sum is 0.25 +
         // 0.5 + 0.75 + 1 + 4 - 1 = 5.5, and would be NaN if the NaN were added.
         auto& h = r.histogram("wait_seconds", "Waits.", {0.0001, 0.5, 1, 2.5}, {{"route", "x"}});
         for (double v : {0.25, 0.5, 0.75, 1.0, 4.0, -1.0, std::nan("")}) h.observe(v);
         r.histogram("wait_seconds", "Waits.", {0.0001, 0.5, 1, 2.5}, {{"route", "y"}});
         // Without bounds only the +Inf bucket is left. A duration is converted to seconds before
         // it is counted, so 1500 ms adds 1.5 to the sum.
         r.histogram("bare_seconds", "Bare.", {}).observe(std::chrono::milliseconds(1500));
       },
       "# HELP wait_seconds Waits.\n# TYPE wait_seconds histogram\n"
       "wait_seconds_bucket{route=\"x\",le=\"0.0001\"} 1\n"
       "wait_seconds_bucket{route=\"x\",le=\"0.5\"} 3\n"
       "wait_seconds_bucket{route=\"x\",le=\"1\"} 5\n"
       "wait_seconds_bucket{route=\"x\",le=\"2.5\"} 5\n"
       "wait_seconds_bucket{route=\"x\",le=\"+Inf\"} 6\n"
       "wait_seconds_sum{route=\"x\"} 5.5\n"
       "wait_seconds_count{route=\"x\"} 6\n"
       "wait_seconds_bucket{route=\"y\",le=\"0.0001\"} 0\n"
       "wait_seconds_bucket{route=\"y\",le=\"0.5\"} 0\n"
       "wait_seconds_bucket{route=\"y\",le=\"1\"} 0\n"
       "wait_seconds_bucket{route=\"y\",le=\"2.5\"} 0\n"
       "wait_seconds_bucket{route=\"y\",le=\"+Inf\"} 0\n"
       "wait_seconds_sum{route=\"y\"} 0\n"
       "wait_seconds_count{route=\"y\"} 0\n"
       "# HELP bare_seconds Bare.\n# TYPE bare_seconds histogram\n"
       "bare_seconds_bucket{le=\"+Inf\"} 1\nbare_seconds_sum 1.5\nbare_seconds_count 1\n"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, since several of them use the same names and would otherwise
    // clash.
    Registry r(4);
    c.build(r);
    EXPECT_EQ(r.render(), c.page) << c.what;
  }
}

// Each call has to throw and leave the page as it was. The cases named "same ..." collide with the
// two metrics that the loop registers first; the others break a rule on their own, whatever is
// registered already.
TEST(MetricsRegistration, RefusedWithoutChangingThePage) {
  struct Case {
    const char* what;
    std::function<void(Registry&)> add;
  };
  const Case cases[] = {
      {"name with a dash", [](Registry& r) { r.gauge("bad-name", "x"); }},
      {"name starting with a digit", [](Registry& r) { r.gauge("1st", "x"); }},
      {"empty name", [](Registry& r) { r.gauge("", "x"); }},
      {"counter not ending in _total", [](Registry& r) { r.counter("jobs", "x"); }},
      {"label name with a dot",
       [](Registry& r) {
         r.gauge("g", "x", {{"a.b", "v"}});
       }},
      {"reserved label name",
       [](Registry& r) {
         // Label names that begin with two underscores are kept for Prometheus itself, although
         // their characters are allowed.
         r.gauge("g", "x", {{"__name", "v"}});
       }},
      {"label given twice",
       [](Registry& r) {
         r.gauge("g", "x", {{"a", "1"}, {"a", "2"}});
       }},
      {"label value not UTF-8",
       [](Registry& r) {
         // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and not a continuation byte.
         r.gauge("g", "x", {{"a", "\xC3\x28"}});
       }},
      {"surrogate in a label value",
       [](Registry& r) {
         // These three bytes have the shape of UTF-8 but encode U+D800, a surrogate, which UTF-8
         // does not allow. A check of lead and continuation bytes alone would let them pass.
         r.gauge("g", "x", {{"a", "\xED\xA0\x80"}});
       }},
      {"help not UTF-8", [](Registry& r) { r.gauge("g", "\xFF"); }},
      {"le on a histogram",
       [](Registry& r) {
         // The histogram writes "le" on each bucket line itself, so a caller's own "le" would give
         // those lines the label twice.
         r.histogram("h", "x", {1}, {{"le", "1"}});
       }},
      {"bounds not increasing",
       [](Registry& r) {
         // Equal bounds are refused too: the order has to be strict, or two buckets would have the
         // same "le" and so be the same series.
         r.histogram("h", "x", {1, 1});
       }},
      {"infinite bound",
       [](Registry& r) {
         // The +Inf bucket is added to each histogram by the rendering, so an infinite bound would
         // name it a second time.
         r.histogram("h", "x", {1, std::numeric_limits<double>::infinity()});
       }},
      {"NaN bound", [](Registry& r) { r.histogram("h", "x", {std::nan("")}); }},
      {"same name, other type", [](Registry& r) { r.gauge("held_total", "Held."); }},
      {"same name, other help",
       [](Registry& r) {
         // The label value "b" would be a valid new series of the held family; the help text is
         // the only thing that differs from it.
         r.counter("held_total", "Other.", {{"k", "b"}});
       }},
      {"same name, other label names",
       [](Registry& r) {
         r.counter("held_total", "Held.", {{"j", "a"}});
       }},
      {"same series twice",
       [](Registry& r) {
         r.counter("held_total", "Held.", {{"k", "a"}});
       }},
      {"same histogram, other bounds", [](Registry& r) { r.histogram("held_seconds", "H.", {2}); }},
      {"gauge without a function", [](Registry& r) { r.gaugeFunction("g", "x", {}, nullptr); }},
  };
  for (const auto& c : cases) {
    Registry r(2);
    r.counter("held_total", "Held.", {{"k", "a"}}).add(1);
    r.histogram("held_seconds", "H.", {1});
    // The page is taken before the refused call, so a family header or half a series left behind
    // by a registration that throws midway shows up as a difference.
    const std::string before = r.render();
    EXPECT_THROW(c.add(r), std::invalid_argument) << c.what;
    EXPECT_EQ(r.render(), before) << c.what;
  }
}

TEST(MetricsStripes, ThreadsOnDifferentSlotsNeverShareACacheLine) {
  // With eight-byte cells, 8 of them fill a 64-byte line exactly, so 7, 8 and 9 try the padding
  // just below, at and just above a full line; 1 is the smallest stripe and 18 one that runs over
  // several lines.
  for (std::size_t width : {1u, 7u, 8u, 9u, 18u}) {
    metrics::StripedCells cells(4, width);
    std::vector<std::set<std::uintptr_t>> lines(4);
    // local() takes no slot and goes by the one bound to the calling thread. A short-lived thread
    // does the binding, so the thread that runs the other tests is not rebound. The join comes
    // before the sets are read below.
    std::thread([&] {
      for (unsigned slot = 0; slot < 4; ++slot) {
        metrics::bindThreadSlot(slot);
        for (std::size_t i = 0; i < width; ++i) {
          // Dividing the address by 64 gives the number of its cache line: 4096 and 4152 both give
          // 64, while 4160 gives 65.
          lines[slot].insert(reinterpret_cast<std::uintptr_t>(&cells.local(i)) / 64);
        }
      }
    }).join();
    for (unsigned a = 0; a < 4; ++a) {
      for (unsigned b = a + 1; b < 4; ++b) {
        for (auto line : lines[a])
          EXPECT_EQ(lines[b].count(line), 0u) << width << " " << a << " " << b;
      }
    }
  }
}

// Several threads count into one registry while another renders it; fewer
// stripes than threads makes some of them share a stripe.
TEST(MetricsConcurrency, TotalsAreExactAndCountersNeverGoBack) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200000;
  // Two stripes make the 8 threads share cells, so an update that is not atomic would lose counts.
  // Sixteen are more than the counting threads need.
  for (unsigned stripes : {2u, 16u}) {
    Registry r(stripes);
    auto& counter = r.counter("events_total", "Events.");
    auto& gauge = r.gauge("open", "Open.");
    auto& histogram = r.histogram("took_seconds", "Took.", {0.5, 1.5});
    std::atomic<bool> done{false};
    // These three are plain variables: only the scraper touches them while it runs, and the test
    // reads them after joining it.
    std::uint64_t last = 0;
    int scrapes = 0;
    bool wentBack = false;
    std::thread scraper([&] {
      while (!done.load()) {
        auto s = samples(r.render());
        // The counter is registered before the scraper starts, so its line is on the first page
        // too. A missing series would come back from the map as an empty string, and stoull would
        // throw on that.
        const std::uint64_t now = std::stoull(s["events_total"]);
        // An equal value is fine, as two scrapes may see the same total. A smaller one would look
        // like a restarted counter to whoever reads the page.
        wentBack = wentBack || now < last;
        last = now;
        ++scrapes;
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          counter.add();
          gauge.increment();
          histogram.observe(static_cast<double>(i % 3));  // 0, 1, 2 in turn
          // Half of the rounds take their increment back, so each thread leaves 100000 open and
          // the 8 threads together 800000, which is n / 2.
          if (i % 2 == 0) gauge.decrement();
        }
        (void)t;
      });
    }
    for (auto& t : threads) t.join();
    // Set only after the counting threads have ended, so that the scraper renders for as long as
    // they count. The totals are read after both joins, when nothing changes them any more.
    done = true;
    scraper.join();

    auto s = samples(r.render());
    const std::uint64_t n = std::uint64_t{kThreads} * kPerThread;
    EXPECT_EQ(s["events_total"], std::to_string(n)) << stripes;
    EXPECT_EQ(s["open"], std::to_string(n / 2)) << stripes;
    EXPECT_EQ(s["took_seconds_count"], std::to_string(n)) << stripes;
    // kPerThread is not a multiple of 3: each thread sees one more 0 and 1 than 2.
    const std::uint64_t twos = kThreads * (kPerThread / 3);
    // In numbers: 200000 is 3 * 66666 + 2, so there are 8 * 66666 = 533328 twos and 533336 ones,
    // and as many zeros. The 0.5 bucket holds the zeros, 533336; the 1.5 bucket adds the ones,
    // 1066672.
    const std::uint64_t ones = twos + kThreads * (kPerThread % 3 >= 2 ? 1 : 0);
    EXPECT_EQ(s["took_seconds_bucket{le=\"0.5\"}"], std::to_string(n - ones - twos)) << stripes;
    EXPECT_EQ(s["took_seconds_bucket{le=\"1.5\"}"], std::to_string(n - twos)) << stripes;
    // Compared as a number, since a large sum may be printed with an exponent. The sum, 533336 + 2
    // * 533328 = 1599992, is made of small whole numbers that a double holds exactly, so the order
    // of the additions cannot change it.
    EXPECT_EQ(std::stod(s["took_seconds_sum"]), static_cast<double>(ones + 2 * twos)) << stripes;
    EXPECT_FALSE(wentBack) << stripes;
    // Without a single scrape the check above would pass with nothing looked at.
    EXPECT_GT(scrapes, 0);
  }
}

/// The page of a service metric set after one of each event.
std::string busyServicePage() {
  // The functions supply the stored games, the bytes used and the byte budget. The flag after them
  // switches on the metrics of a network store, which the store events below need in order to show
  // on the page.
  ServiceMetrics m(
      {[] { return 12.0; }, [] { return 4096.0; }, [] { return 1048576.0; }, true, {}, {}, {}, {}});
  using R = ServiceMetrics::Route;
  m.created();
  m.joined();
  m.gameNotFound();
  m.jsonError(R::creategame);
  m.unavailable(R::joingame);
  m.preflight(R::other);
  m.routeNotFound();
  m.redirect();
  // Two refusals, because the status decides the outcome label: 400 counts as refused_4xx and 503
  // as refused_5xx.
  m.refused(R::other, 400);
  m.refused(R::creategame, 503);
  m.requestDuration(R::joingame, std::chrono::microseconds(300));
  m.connectionOpened();
  m.requestStarted();
  m.storeError(registry::CallError::kTimeout);
  m.storeLatency(ServiceMetrics::StoreOperation::find, std::chrono::milliseconds(2));
  // No root directory is given here, unlike in the test of the process metrics, which passes a
  // tree of its own.
  addProcessMetrics(m.registry(), "1.1.0");
  return m.render();
}

TEST(ServiceMetricsPage, PassesPromtool) {
  // The shell's "command -v" fails if the tool is not on the path; the test is then skipped and
  // not failed, so the suite also runs on machines without it.
  if (::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  const auto verdict = testing_support::promtoolCheck(busyServicePage());
  EXPECT_EQ(verdict.status, 0) << verdict.said;
  // Anything the tool says fails the test, even with exit status 0, so a mere remark on naming or
  // help text counts too.
  EXPECT_EQ(verdict.said, "");
}

TEST(ServiceMetricsEvents, EachCallCountsItsOwnSeries) {
  using R = ServiceMetrics::Route;
  const std::string requests = "tavlora_http_requests_total";
  // Series are looked up by their text, so the labels have to be in the order in which the page
  // has them: route first, then outcome.
  auto series = [&](const char* route, const char* outcome) {
    return requests + "{route=\"" + route + "\",outcome=\"" + outcome + "\"}";
  };
  struct Case {
    std::function<void(ServiceMetrics&)> event;
    std::string series;
  };
  // Different events may end in one series: statuses 400 and 431 are both refused_4xx, and the
  // store errors kConnection and kRefused both have the reason "connection".
  const Case cases[] = {
      {[](ServiceMetrics& m) { m.created(); }, series("creategame", "created")},
      {[](ServiceMetrics& m) { m.joined(); }, series("joingame", "joined")},
      {[](ServiceMetrics& m) { m.gameNotFound(); }, series("joingame", "game_not_found")},
      {[](ServiceMetrics& m) { m.jsonError(R::creategame); }, series("creategame", "json_error")},
      {[](ServiceMetrics& m) { m.jsonError(R::joingame); }, series("joingame", "json_error")},
      {[](ServiceMetrics& m) { m.unavailable(R::creategame); },
       series("creategame", "unavailable")},
      {[](ServiceMetrics& m) { m.unavailable(R::joingame); }, series("joingame", "unavailable")},
      {[](ServiceMetrics& m) { m.preflight(R::creategame); }, series("creategame", "preflight")},
      {[](ServiceMetrics& m) { m.preflight(R::joingame); }, series("joingame", "preflight")},
      {[](ServiceMetrics& m) { m.preflight(R::other); }, series("other", "preflight")},
      {[](ServiceMetrics& m) { m.routeNotFound(); }, series("other", "route_not_found")},
      {[](ServiceMetrics& m) { m.redirect(); }, series("other", "redirect")},
      {[](ServiceMetrics& m) { m.refused(R::other, 400); }, series("other", "refused_4xx")},
      {[](ServiceMetrics& m) { m.refused(R::joingame, 431); }, series("joingame", "refused_4xx")},
      {[](ServiceMetrics& m) { m.refused(R::creategame, 413); },
       series("creategame", "refused_4xx")},
      {[](ServiceMetrics& m) { m.refused(R::creategame, 500); },
       series("creategame", "refused_5xx")},
      {[](ServiceMetrics& m) { m.refused(R::other, 503); }, series("other", "refused_5xx")},
      {[](ServiceMetrics& m) { m.connectionOpened(); }, "tavlora_http_open_connections"},
      {[](ServiceMetrics& m) { m.requestStarted(); }, "tavlora_http_requests_in_progress"},
      {[](ServiceMetrics& m) { m.storeError(registry::CallError::kTimeout); },
       "tavlora_store_errors_total{reason=\"timeout\"}"},
      {[](ServiceMetrics& m) { m.storeError(registry::CallError::kConnection); },
       "tavlora_store_errors_total{reason=\"connection\"}"},
      {[](ServiceMetrics& m) { m.storeError(registry::CallError::kRefused); },
       "tavlora_store_errors_total{reason=\"connection\"}"},
      {[](ServiceMetrics& m) { m.storeError(registry::CallError::kErrorReply); },
       "tavlora_store_errors_total{reason=\"error_reply\"}"},
      {[](ServiceMetrics& m) { m.storeError(registry::CallError::kBadReply); },
       "tavlora_store_errors_total{reason=\"bad_reply\"}"},
      {[](ServiceMetrics& m) { m.requestDuration(R::creategame, std::chrono::milliseconds(3)); },
       "tavlora_http_request_duration_seconds_count{route=\"creategame\"}"},
      {[](ServiceMetrics& m) { m.requestDuration(R::other, std::chrono::milliseconds(3)); },
       "tavlora_http_request_duration_seconds_count{route=\"other\"}"},
      {[](ServiceMetrics& m) {
         m.storeLatency(ServiceMetrics::StoreOperation::store, std::chrono::milliseconds(3));
       },
       "tavlora_store_request_duration_seconds_count{operation=\"store\"}"},
  };
  // Every series but the histograms' buckets and sums, which follow their counts.
  auto countable = [](const std::string& s) {
    // One observation of 3 ms raises several cumulative buckets at once and adds 0.003 to the sum,
    // so neither fits the rule of one series at 1 and the rest at 0. The _count series stays in
    // the comparison.
    return s.find("_bucket{") == std::string::npos && s.find("_sum") == std::string::npos;
  };
  for (const auto& c : cases) {
    // The sources are left empty, which keeps their gauges off the page, so what remains starts at
    // 0. The flag stays true, as the table has store events.
    ServiceMetrics m(ServiceMetricsSources{{}, {}, {}, true, {}, {}, {}, {}}, 2);
    const auto before = samples(m.render());
    // The series has to be on the page before its first event, so that a reader sees it go from 0
    // to 1 and not appear out of nowhere.
    ASSERT_EQ(before.count(c.series), 1u) << c.series;
    c.event(m);
    // The whole page is gone through and not just the expected series, so an event that also
    // counts somewhere else fails.
    for (const auto& [name, value] : samples(m.render())) {
      if (!countable(name)) continue;
      EXPECT_EQ(value, name == c.series ? "1" : "0") << "after the event of " << c.series;
    }
  }
}

TEST(ServiceMetricsEvents, LevelsGoBackDownAndSourcesAreReadAtRendering) {
  // Declared before the metric set, whose source function refers to it, so that it outlives the
  // set.
  double games = 0;
  ServiceMetrics m(
      {[&] { return games; }, [] { return 5.0; }, [] { return 7.0; }, false, {}, {}, {}, {}});
  m.connectionOpened();
  m.connectionOpened();
  m.connectionClosed();
  m.requestStarted();
  m.requestFinished();
  // Changed after the set was built: 42 on the page shows that the function is called by render(),
  // since a value read at construction would be 0.
  games = 42;
  auto s = samples(m.render());
  EXPECT_EQ(s["tavlora_http_open_connections"], "1");
  EXPECT_EQ(s["tavlora_http_requests_in_progress"], "0");
  EXPECT_EQ(s["tavlora_games_stored"], "42");
  // The two sources return different numbers, so bytes and budget given in the wrong order would
  // be noticed.
  EXPECT_EQ(s["tavlora_registry_bytes"], "5");
  EXPECT_EQ(s["tavlora_registry_budget_bytes"], "7");

  // Without a network store its metrics are left out, and counting them does nothing.
  m.storeError(registry::CallError::kTimeout);
  m.storeLatency(ServiceMetrics::StoreOperation::find, std::chrono::milliseconds(1));
  // The prefix covers both the error counter and the latency histogram, including their HELP and
  // TYPE lines.
  EXPECT_EQ(m.render().find("tavlora_store_"), std::string::npos);
  // Nor are the sources that were not given.
  EXPECT_EQ(ServiceMetrics().render().find("tavlora_games_stored"), std::string::npos);
}

TEST(ProcessMetrics, ReadFromProcAtEachRenderingUnderTheUsualNames) {
  testing_support::TempDir root;
  const auto write = [&](const std::string& path, const std::string& text) {
    // The files lie in nested directories that do not exist yet, and opening a file for writing
    // does not create them.
    std::filesystem::create_directories(std::filesystem::path(root.file(path)).parent_path());
    testing_support::writeFile(root.file(path), text);
  };
  // utime 30 and stime 20 ticks, starttime 100 ticks after boot, rss 10 pages.
  const auto stat = [](int utime) {
    // The position in the line is what counts, as in Linux's /proc/self/stat: utime is field 14,
    // stime 15, starttime 22 and rss 24. A value added or removed before them would shift them
    // all.
    return "77 (tavlora-server) S 1 77 77 0 -1 0 0 0 0 0 " + std::to_string(utime) +
           " 20 0 0 20 0 3 0 100 1000 10 0\n";
  };
  write("proc/self/stat", stat(30));
  write("proc/stat", "btime 1700000000\n");
  // The first number is the soft limit and the second the hard one; process_max_fds is expected to
  // be the soft limit, 1024.
  write("proc/self/limits", "Max open files            1024                 4096       files\n");
  // Only the number of entries in the directory matters for the open descriptors, so empty files
  // will do.
  write("proc/self/fd/0", "");
  write("proc/self/fd/1", "");
  // Ticks per second and the page size depend on the machine, so the expected values are computed
  // from sysconf. With 100 ticks per second, 30 + 20 ticks are 0.5 s of CPU time, and the start is
  // 1700000000 + 1 s.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto number = [](double value) {
    std::string text;
    // The expected numbers go through the formatter of the metrics library, so that both sides of
    // a comparison have the same text form.
    metrics::appendValue(text, value);
    return text;
  };

  Registry r(1);
  addProcessMetrics(r, "2.0.0-rc1", root.path());
  auto s = samples(r.render());
  EXPECT_EQ(s["process_resident_memory_bytes"],
            number(10.0 * static_cast<double>(::sysconf(_SC_PAGESIZE))));
  EXPECT_EQ(s["process_cpu_seconds_total"], number(50 / ticks));
  EXPECT_EQ(s["process_start_time_seconds"], number(1700000000 + 100 / ticks));
  EXPECT_EQ(s["process_open_fds"], "2");
  EXPECT_EQ(s["process_max_fds"], "1024");
  EXPECT_EQ(s["tavlora_build_info{version=\"2.0.0-rc1\"}"], "1");
  // Five process metrics and the build info: a series added to addProcessMetrics has to be added
  // here as well.
  EXPECT_EQ(s.size(), 6u);
  const std::string page = r.render();
  // CPU time only grows and so has to be a counter, although it is read from a file at rendering
  // just as the gauges are.
  EXPECT_NE(page.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << page;
  EXPECT_NE(page.find("# TYPE process_resident_memory_bytes gauge\n"), std::string::npos) << page;

  // Read again at the next rendering.
  write("proc/self/stat", stat(130));
  // One more entry makes three descriptors, and the rewritten stat line gives 130 + 20 = 150
  // ticks. Values kept from the first rendering would fail both checks.
  write("proc/self/fd/2", "");
  s = samples(r.render());
  EXPECT_EQ(s["process_cpu_seconds_total"], number(150 / ticks));
  EXPECT_EQ(s["process_open_fds"], "3");

  // What cannot be read is NaN, and the page is still whole.
  std::filesystem::remove_all(root.file("proc"));
  s = samples(r.render());
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total",
                           "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    EXPECT_EQ(s[name], "NaN") << name;
  }
  // The version was passed in at registration and does not come from the removed directory, so it
  // keeps its value.
  EXPECT_EQ(s["tavlora_build_info{version=\"2.0.0-rc1\"}"], "1");
}

}  // namespace
