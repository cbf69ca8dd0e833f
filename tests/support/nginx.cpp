#include "support/nginx.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace {

const char* const kNginx = "/usr/sbin/nginx";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool Nginx::available() {
  return ::access(kNginx, X_OK) == 0;
}

std::string nginxConfig(const std::string& dir, unsigned short port,
                        const std::vector<unsigned short>& upstreamPorts) {
  std::string config = readFile(TAVLORA_NGINX_TEMPLATE);
  if (config.empty()) throw std::runtime_error("cannot read " TAVLORA_NGINX_TEMPLATE);
  std::string servers;
  for (unsigned short p : upstreamPorts) {
    servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=1s;\n";
  }
  if (!servers.empty()) servers.pop_back();
  replaceAll(config, "@SERVERS@", servers);
  replaceAll(config, "@DIR@", dir);
  replaceAll(config, "@PORT@", std::to_string(port));
  // As root, nginx would run its workers as "nobody", who cannot use the
  // temporary folder.
  replaceAll(config, "@USER@", ::geteuid() == 0 ? "user root;" : "");
  return config;
}

Nginx::Nginx(const std::vector<unsigned short>& upstreamPorts)
    : dir_("tavlora-nginx"), port_(freePort()) {
  std::filesystem::create_directories(dir_.file("tmp"));
  config_ = nginxConfig(dir_.path(), port_, upstreamPorts);
  const std::string conf = dir_.file("nginx.conf");
  writeFile(conf, config_);
  const std::vector<std::string> common = {kNginx, "-p", dir_.path(), "-e", dir_.file("error.log"),
                                           "-c",   conf};

  ProcessOptions check{common, dir_.path(), dir_.file("check.log")};
  check.argv.push_back("-t");
  ExternalProcess test(check);
  auto status = test.wait(std::chrono::seconds(30));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw std::runtime_error("nginx -t rejects the configuration:\n" + test.log() + "\n" + config_);
  }

  process_ = std::make_unique<ExternalProcess>(
      ProcessOptions{common, dir_.path(), dir_.file("nginx.log")});
  if (!process_->waitForPort(port_, std::chrono::seconds(30))) {
    throw std::runtime_error("nginx did not start listening:\n" + process_->log() + errorLog());
  }
}

Nginx::~Nginx() = default;

std::string Nginx::accessLog() const {
  return readFile(dir_.file("access.log"));
}

std::string Nginx::errorLog() const {
  return readFile(dir_.file("error.log"));
}

int Nginx::stop() {
  return process_->stop();
}

}  // namespace testing_support
