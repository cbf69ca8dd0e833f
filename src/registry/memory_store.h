#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "registry/game_table.h"
#include "registry/store.h"

namespace registry {

/// The in-memory store: games live in this process, in a table indexed by
/// token, until it ends. Answers at once; never unavailable unless a budget
/// is set and a game would take it past it.
class MemoryStore final : public Store {
 public:
  /// Every game counts its texts plus this much for its place in the index.
  static constexpr std::size_t kBytesPerGame = 48;

  /// `maxBytes` bounds what the games may take (0: no bound). `onFull` runs
  /// once, the first time a game is refused for want of room.
  explicit MemoryStore(std::uint64_t seed, std::size_t maxBytes = 0,
                       std::function<void()> onFull = {});

  boost::asio::awaitable<Status> add(std::string_view token, std::string_view username,
                                     std::string_view gamename, std::string_view json) override;
  boost::asio::awaitable<Lookup> find(std::string_view token) override;

  /// The same two calls, answered at once on the calling thread.
  Status put(std::string_view token, std::string_view username, std::string_view gamename);
  Lookup get(std::string_view token) const;

  /// The number of games stored.
  std::size_t size() const { return table_.size(); }
  /// Bytes held for the games, as counted against the budget.
  std::size_t bytesUsed() const { return used_.load(std::memory_order_relaxed); }
  /// The budget; 0 when there is none.
  std::size_t maxBytes() const { return maxBytes_; }
  /// Heap bytes the table holds, measured.
  std::size_t bytesAllocated() const { return table_.bytesAllocated(); }

 private:
  /// Counts `bytes` against the budget; false, counting nothing, when they
  /// do not fit.
  bool reserve(std::size_t bytes);

  GameTable table_;
  const std::size_t maxBytes_;
  std::function<void()> onFull_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> fullReported_{false};
};

}  // namespace registry
