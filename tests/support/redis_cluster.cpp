#include "support/redis_cluster.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/run_command.h"

namespace testing_support {

int ClusterNodeInfo::slotCount() const {
  int count = 0;
  for (const auto& [first, last] : slots) count += last - first + 1;
  return count;
}

RedisCluster::RedisCluster(unsigned primaries, unsigned replicas, std::vector<std::string> settings,
                           std::optional<RedisTls> tls)
    : tls_(tls.has_value()) {
  std::vector<std::string> create;
  for (unsigned i = 0; i < primaries * (1 + replicas); ++i) {
    nodes_.push_back(std::make_unique<RedisServer>(
        RedisServer::Config{.settings = settings, .cluster = true, .tls = tls}));
    if (!nodes_.back()->started()) return;
    if (create.empty()) {
      // The first node's redis-cli, with its TLS arguments, makes the cluster.
      create = nodes_.back()->cliCommand();
      create.insert(create.end(), {"--cluster", "create"});
    }
    create.push_back("127.0.0.1:" + std::to_string(nodes_.back()->port()));
  }
  create.insert(create.end(), {"--cluster-replicas", std::to_string(replicas), "--cluster-yes"});
  const CommandResult made = runCommand(create, std::chrono::seconds(60));
  if (made.exitStatus != 0) {
    ADD_FAILURE() << "redis-cli --cluster create failed:\n" << made.output << made.errors;
    return;
  }
  // The replicas learn their primaries a moment after the slots are shared out.
  const auto replicasUp = [&] {
    unsigned up = 0;
    for (const auto& node : nodes_) {
      const std::string info = node->cli({"INFO", "replication"});
      if (info.find("role:slave") != std::string::npos &&
          info.find("master_link_status:up") != std::string::npos) {
        ++up;
      }
    }
    return up == primaries * replicas;
  };
  ready_ = waitUntilOk() && waitUntil(std::chrono::seconds(30), replicasUp);
  if (!ready_) ADD_FAILURE() << "the cluster did not get ready";
}

std::string RedisCluster::url() const {
  std::string url = tls_ ? "rediss-cluster://" : "redis-cluster://";
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    url += (i > 0 ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(nodes_[i]->port());
  }
  return url;
}

std::vector<ClusterNodeInfo> RedisCluster::view(std::size_t asking) const {
  std::vector<ClusterNodeInfo> nodes(nodes_.size());
  std::istringstream lines(nodes_[asking]->cli({"CLUSTER", "NODES"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ClusterNodeInfo info;
    std::string address, flags, master, pingSent, pongReceived, epoch, link, slot;
    fields >> info.id >> address >> flags >> master >> pingSent >> pongReceived >> epoch >> link;
    const std::size_t colon = address.find(':');
    if (colon == std::string::npos) continue;
    info.port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
    info.primary = flags.find("master") != std::string::npos;
    info.failed =
        flags.find("fail") != std::string::npos && flags.find("fail?") == std::string::npos;
    while (fields >> slot) {
      if (slot.front() == '[') continue;  // a slot being imported or migrated
      const std::size_t dash = slot.find('-');
      const int first = std::stoi(slot.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(slot.substr(dash + 1));
      info.slots.emplace_back(first, last);
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i]->port() == info.port) nodes[i] = std::move(info);
    }
  }
  return nodes;
}

std::size_t RedisCluster::ownerOf(std::uint16_t slot, std::size_t asking) const {
  const std::vector<ClusterNodeInfo> nodes = view(asking);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].primary || nodes[i].failed) continue;
    for (const auto& [first, last] : nodes[i].slots) {
      if (slot >= first && slot <= last) return i;
    }
  }
  return nodes_.size();
}

bool RedisCluster::waitUntilOk(std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [this] {
    std::vector<std::vector<std::pair<int, int>>> first;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i]->answers()) continue;
      if (nodes_[i]->cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
        return false;
      }
      std::vector<std::vector<std::pair<int, int>>> slots;
      for (const ClusterNodeInfo& node : view(i)) {
        slots.push_back(node.primary && !node.failed ? node.slots
                                                     : std::vector<std::pair<int, int>>{});
      }
      if (first.empty()) {
        first = slots;
      } else if (slots != first) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace testing_support
