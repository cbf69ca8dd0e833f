#include "support/prometheus.h"

#include <boost/json.hpp>
#include <boost/json/src.hpp>  // Boost.JSON compiled into this one file

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/wire.h"

namespace testing_support {

namespace {

std::string scrapeConfig(const std::vector<Prometheus::Target>& targets,
                         std::chrono::milliseconds interval) {
  const std::string every = std::to_string(interval.count()) + "ms";
  std::string yaml = "global:\n  scrape_interval: " + every + "\n  scrape_timeout: " + every +
                     "\n  evaluation_interval: " + every + "\nscrape_configs:\n";
  for (const auto& t : targets) {
    yaml += "  - job_name: " + t.job + "\n    metrics_path: " + t.metricsPath +
            "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(t.port) +
            "']\n";
  }
  return yaml;
}

const boost::json::object& successData(const boost::json::value& reply, std::string_view what) {
  const auto& object = reply.as_object();
  if (object.at("status").as_string() != "success") {
    throw std::runtime_error(std::string(what) + ": " + boost::json::serialize(reply));
  }
  return object.at("data").as_object();
}

}  // namespace

bool Prometheus::available() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto end = dirs.find(':');
    std::filesystem::path candidate(std::string(dirs.substr(0, end)));
    if (::access((candidate / "prometheus").c_str(), X_OK) == 0) return true;
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return false;
}

Prometheus::Prometheus(std::vector<Target> targets, std::chrono::milliseconds scrapeInterval)
    : dir_("tavlora-prometheus"), port_(freePort()) {
  writeFile(dir_.file("prometheus.yml"), scrapeConfig(targets, scrapeInterval));
  process_ = std::make_unique<ExternalProcess>(ProcessOptions{
      {"prometheus", "--config.file=" + dir_.file("prometheus.yml"),
       "--storage.tsdb.path=" + dir_.file("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
      dir_.path(),
      dir_.file("prometheus.log")});
  const bool ready =
      process_->waitForPort(port_, std::chrono::seconds(30)) &&
      waitUntil(std::chrono::seconds(30),
                [&] {
                  return get("/-/ready").find("Ready") != std::string::npos || !process_->running();
                }) &&
      process_->running();
  if (!ready) throw std::runtime_error("prometheus did not become ready:\n" + log());
}

Prometheus::~Prometheus() = default;

std::string Prometheus::get(std::string_view target) {
  try {
    std::string reply = testing_support::exchange(port_, "GET " + std::string(target) +
                                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                             "Connection: close\r\n\r\n");
    return replyBody(reply);
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<Prometheus::TargetHealth> Prometheus::targets() {
  const std::string body = get("/api/v1/targets?state=active");
  const boost::json::value reply = boost::json::parse(body);
  std::vector<TargetHealth> result;
  for (const auto& t : successData(reply, "targets").at("activeTargets").as_array()) {
    const auto& o = t.as_object();
    result.push_back({std::string(o.at("labels").as_object().at("job").as_string()),
                      std::string(o.at("scrapeUrl").as_string()),
                      std::string(o.at("health").as_string()),
                      std::string(o.at("lastError").as_string())});
  }
  return result;
}

std::optional<double> Prometheus::query(std::string_view promql) {
  const std::string body = get("/api/v1/query?query=" + urlEncode(promql));
  const boost::json::value reply = boost::json::parse(body);
  const auto& data = successData(reply, promql);
  const auto& result = data.at("result").as_array();
  if (result.empty()) return std::nullopt;
  if (result.size() > 1) {
    throw std::runtime_error(std::string(promql) + " yields " + std::to_string(result.size()) +
                             " samples");
  }
  // [ <time>, "<value>" ]
  const auto& value = result[0].as_object().at("value").as_array();
  return std::stod(std::string(value.at(1).as_string()));
}

std::string urlEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

PromtoolVerdict promtoolCheck(std::string_view page) {
  TempDir dir;
  writeFile(dir.file("page.txt"), page);
  const std::string command = "promtool check metrics < " + dir.file("page.txt") + " 2>&1";
  PromtoolVerdict verdict;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return verdict;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) verdict.said += buffer;
  const int status = ::pclose(p);
  if (WIFEXITED(status)) verdict.status = WEXITSTATUS(status);
  return verdict;
}

}  // namespace testing_support
