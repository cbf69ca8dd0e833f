// The cluster store's state shared by its loops, under one mutex: see
// cluster_shared.h.
#include "registry/cluster_shared.h"

namespace registry {

ClusterShared::ClusterShared(ClusterSettings settings, StoreLog log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      seedSilent_(settings_.seeds.size(), 0) {}

void ClusterShared::publish(std::shared_ptr<const SlotMap> map) {
  std::lock_guard lock(mutex_);
  if (!latest_ || latest_->readAt <= map->readAt) latest_ = std::move(map);
}

std::shared_ptr<const SlotMap> ClusterShared::latest(std::chrono::milliseconds maxAge) const {
  std::lock_guard lock(mutex_);
  if (!latest_ || Clock::now() - latest_->readAt >= maxAge) return nullptr;
  return latest_;
}

bool ClusterShared::isSeed(const NodeAddress& node) const {
  for (const NodeAddress& seed : settings_.seeds) {
    if (seed == node) return true;
  }
  return false;
}

void ClusterShared::noteMapAnswer(const NodeAddress& node, std::string_view why) {
  const bool silent = !why.empty();
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < settings_.seeds.size(); ++i) {
      if (settings_.seeds[i] != node || (seedSilent_[i] != 0) == silent) continue;
      seedSilent_[i] = silent ? 1 : 0;
      changed = true;
    }
  }
  if (!changed) return;
  if (silent) {
    log("seed " + nodeText(node) + " gives no slot map (" + std::string(why) + ")");
  } else {
    log("seed " + nodeText(node) + " gives a slot map again");
  }
}

void ClusterShared::logFirstNoRoom(std::string_view line) {
  if (!saidNoRoom_.exchange(true)) log(line);
}

void ClusterShared::log(std::string_view line) const {
  if (log_) log_(line);
}

}  // namespace registry
