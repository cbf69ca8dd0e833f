// The store that keeps games in this process, in generations that expire
// or leave for the byte budget whole.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "registry/game_table.h"
#include "registry/store.h"

namespace registry {

/// How an in-memory store keeps its games.
struct MemorySettings {
  using Clock = std::chrono::steady_clock;

  /// Bytes the games may take (0: no bound). When a game would take the
  /// store past it, the oldest games are forgotten to make room.
  std::size_t maxBytes = 0;
  /// How long a game lives after its create (0: until it is forgotten for
  /// room, or for the life of the store).
  std::chrono::milliseconds ttl{0};
  /// The time; steady_clock::now when empty. For tests.
  std::function<Clock::time_point()> clock;
};

/// The in-memory store: games live in this process, indexed by token.
///
/// Games are kept in generations, each a table of its own that takes the games
/// of one slice of time (a kSlicesPerTtl-th of the time to live) or of bytes (a
/// kSlicesPerBudget-th of the budget), whichever ends first; the newest takes
/// every create. A lookup asks the live generations newest first. Expiry and a
/// full budget forget the oldest generation whole: nothing is scanned or
/// removed game by game, and its memory goes back at once (a reply still being
/// written from one of its long records keeps that record's chunk). A game
/// past its time to live in a generation that has not gone yet is not found.
///
/// The bytes of the budget are handed to each thread in grants of up to
/// kGrantBytes, taken from the newest generation's count under the
/// maintenance lock, so that a create writes no counter that other threads
/// write too. The counts hold the grants whole: the budget is never
/// exceeded, and a thread's unspent grant (less than kGrantBytes, one per
/// thread) is counted as used until that thread takes its next grant,
/// which gives it back, or its generation goes. So the games may be
/// forgotten for room while up to kGrantBytes per thread of the budget
/// are still unspent.
///
/// Every member may be called from any number of threads at once.
class MemoryStore final : public Store {
 public:
  using Clock = MemorySettings::Clock;

  /// Every game counts its texts plus this much for its place in the index.
  static constexpr std::size_t kBytesPerGame = 48;
  /// A generation takes the games of this share of the time to live...
  static constexpr unsigned kSlicesPerTtl = 8;
  /// ...or of this share of the budget, whichever it reaches first.
  static constexpr unsigned kSlicesPerBudget = 8;
  /// The most generations alive at once: those of one time to live, the one
  /// whose last games are about to expire, and room for byte slices beside.
  static constexpr std::size_t kMaxGenerations = 16;
  /// The most budget bytes a thread takes at once; less under a budget
  /// smaller than kGrantsPerBudget grants of it.
  static constexpr std::size_t kGrantBytes = 4096;
  static constexpr std::size_t kGrantsPerBudget = 512;

  /// `onFirstDrop` runs once, the first time games are forgotten for room.
  MemoryStore(std::uint64_t seed, MemorySettings settings, std::function<void()> onFirstDrop = {});
  /// A store without a time to live, bounded by `maxBytes` (0: no bound).
  explicit MemoryStore(std::uint64_t seed, std::size_t maxBytes = 0,
                       std::function<void()> onFirstDrop = {});
  ~MemoryStore() override;

  boost::asio::awaitable<Status> add(std::string_view token, std::string_view username,
                                     std::string_view gamename, std::string_view json) override;
  boost::asio::awaitable<Lookup> find(std::string_view token) override;
  void willAdd(std::string_view token) noexcept override;

  /// The same two calls, answered at once on the calling thread. put()
  /// answers kTaken when a live game has the token already, and kUnavailable
  /// only for a game larger than the whole budget (or when memory runs out).
  Status put(std::string_view token, std::string_view username, std::string_view gamename);
  Lookup get(std::string_view token) const;

  /// Forgets the generations whose every game has expired. put() calls it as
  /// it goes; a store that may go without creates for long has it called
  /// from a timer, so that its memory still goes back.
  void expire();

  /// The number of games held, those expired in a generation not yet gone included.
  std::size_t size() const;
  /// Bytes held for the games, as counted against the budget: the threads'
  /// unspent grants included.
  std::size_t bytesUsed() const;
  /// The budget; 0 when there is none.
  std::size_t maxBytes() const { return settings_.maxBytes; }
  /// The time to live; 0 when games do not expire.
  std::chrono::milliseconds ttl() const { return settings_.ttl; }
  /// Heap bytes the tables hold, measured.
  std::size_t bytesAllocated() const;
  /// The live generations.
  std::size_t generations() const;
  /// Games forgotten because they expired, and because room was needed.
  std::uint64_t gamesExpired() const { return expired_.load(std::memory_order_relaxed); }
  std::uint64_t gamesDropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Generation {
    explicit Generation(std::uint64_t seed, bool stamped) : table(seed, stamped) {}
    GameTable table;
    /// Bytes granted in it, counted against the budget. Written under
    /// `maintenance_`; on a line of its own, away from what lookups read.
    alignas(64) std::atomic<std::size_t> bytes{0};
    /// When it stops taking games (milliseconds on the store's clock), and when
    /// it may go because every game it took has expired; kNever without a ttl.
    std::atomic<std::int64_t> closesAt{0};
    std::atomic<std::int64_t> expiresAt{0};
  };
  static constexpr std::int64_t kNever = INT64_MAX;

  /// Milliseconds since the store was made.
  std::int64_t now() const;
  Generation& generation(std::uint64_t number) const { return *ring_[number % kMaxGenerations]; }
  /// Calls `f` on each live generation, newest first, until it returns true;
  /// whether one did.
  template <class F>
  bool anyLive(F&& f) const {
    // Oldest read first: a range too wide only costs a look at a generation
    // that has gone, one too narrow would miss a live one.
    const std::uint64_t oldest = oldest_.load(std::memory_order_acquire);
    const std::uint64_t newest = newest_.load(std::memory_order_acquire);
    for (std::uint64_t n = newest + 1; n-- > oldest;) {
      if (f(generation(n))) return true;
    }
    return false;
  }
  /// Starts a new newest generation at `nowMs`. Requires `maintenance_`.
  void open(std::int64_t nowMs);
  /// Forgets the oldest generation. Requires `maintenance_` and more than one live.
  void dropOldest(bool forRoom);
  struct Grant;
  /// Moves on to a new generation when the newest is full or past its slice, and
  /// forgets what has expired or is needed for `bytes` more. With a `grant`,
  /// gives back what is left of it first and makes it `bytes` of the newest.
  void maintain(std::int64_t nowMs, std::size_t bytes, Grant* grant);
  /// Whether `bytes` more fit in the budget.
  bool fits(std::size_t bytes) const;
  /// A thread's bytes of the budget in one generation. Touched only by its
  /// owner, once that has claimed it; on a line of its own.
  struct alignas(64) Grant {
    std::atomic<std::uint64_t> owner{0};  // the thread's number; 0 while free
    std::uint64_t generation = 0;
    std::size_t left = 0;
  };
  /// Grants for this many threads; a thread whose place another holds
  /// counts each game's bytes exactly, under the maintenance lock.
  static constexpr std::size_t kGrantSlots = 64;
  /// The calling thread's grant, or null when its place is taken.
  Grant* grantOfThread();
  /// Takes `bytes` for a create at `nowMs` from `grant`, or, when it is
  /// spent, stale, null or a check of the generations is due, gives it back
  /// and takes a new one after maintain(). The number of the generation
  /// the bytes are counted in.
  std::uint64_t take(Grant* grant, std::int64_t nowMs, std::size_t bytes);
  /// Gives back `bytes` that take() counted in generation `number`.
  void giveBack(Grant* grant, std::uint64_t number, std::size_t bytes);
  /// Prefetches the slots of `hash` in the live generations other than the
  /// newest, for a lookup, and with `newestToo` in the newest, for an add.
  void prefetchLive(std::uint64_t hash, bool newestToo) const;

  const MemorySettings settings_;
  const Clock::time_point epoch_;
  const std::size_t sliceBytes_;
  const std::int64_t sliceMs_;
  const std::int64_t ttlMs_;
  const std::size_t grantBytes_;
  std::function<void()> onFirstDrop_;

  std::array<std::unique_ptr<Generation>, kMaxGenerations> ring_;
  std::unique_ptr<Grant[]> grants_;
  /// The numbers of the newest and the oldest live generation; the ring's
  /// slot of number n is n % kMaxGenerations. Written under `maintenance_`,
  /// read by every call.
  std::atomic<std::uint64_t> newest_{0};
  std::atomic<std::uint64_t> oldest_{0};
  /// Bytes of the live generations other than the newest.
  std::atomic<std::size_t> olderBytes_{0};
  /// The earliest time a put() needs to look at the generations again.
  std::atomic<std::int64_t> nextCheck_{kNever};
  /// Serialises the changes of generations: opening, forgetting, clearing.
  std::mutex maintenance_;
  /// Heap bytes the generations forgotten in one maintain() held; under `maintenance_`.
  std::size_t freed_ = 0;
  std::atomic<bool> dropReported_{false};
  std::atomic<std::uint64_t> expired_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace registry
