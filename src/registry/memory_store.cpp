// The in-memory store's generations, its expiry and its budget: see
// memory_store.h.
#include "registry/memory_store.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace registry {

namespace {

/// Freed memory is handed back to the system at once from this much on; the
/// allocator may otherwise keep it for the process.
constexpr std::size_t kTrimBytes = std::size_t{1} << 20;

/// The calling thread's number, from 1, never handed out twice.
std::uint64_t threadNumber() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t self = next.fetch_add(1, std::memory_order_relaxed);
  return self;
}

}  // namespace

MemoryStore::MemoryStore(std::uint64_t seed, MemorySettings settings,
                         std::function<void()> onFirstDrop)
    : settings_(std::move(settings)),
      epoch_(settings_.clock ? settings_.clock() : Clock::now()),
      sliceBytes_(settings_.maxBytes == 0
                      ? std::numeric_limits<std::size_t>::max()
                      : std::max<std::size_t>(1, settings_.maxBytes / kSlicesPerBudget)),
      sliceMs_(settings_.ttl.count() == 0
                   ? kNever
                   : std::max<std::int64_t>(1, settings_.ttl.count() / kSlicesPerTtl)),
      ttlMs_(settings_.ttl.count()),
      grantBytes_(settings_.maxBytes == 0
                      ? kGrantBytes
                      : std::min(kGrantBytes, settings_.maxBytes / kGrantsPerBudget)),
      onFirstDrop_(std::move(onFirstDrop)) {
  if (ttlMs_ < 0) throw std::invalid_argument("negative time to live");
  for (auto& generation : ring_) generation = std::make_unique<Generation>(seed, ttlMs_ != 0);
  grants_ = std::make_unique<Grant[]>(kGrantSlots);
  std::lock_guard lock(maintenance_);
  Generation& first = generation(0);
  const std::int64_t start = now();
  first.closesAt = ttlMs_ == 0 ? kNever : start + sliceMs_;
  first.expiresAt = ttlMs_ == 0 ? kNever : first.closesAt + ttlMs_ + sliceMs_;
  nextCheck_ = first.closesAt.load();
}

MemoryStore::MemoryStore(std::uint64_t seed, std::size_t maxBytes,
                         std::function<void()> onFirstDrop)
    : MemoryStore(seed, MemorySettings{maxBytes, {}, {}}, std::move(onFirstDrop)) {}

MemoryStore::~MemoryStore() = default;

std::int64_t MemoryStore::now() const {
  const Clock::time_point t = settings_.clock ? settings_.clock() : Clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count();
}

bool MemoryStore::fits(std::size_t bytes) const {
  if (settings_.maxBytes == 0) return true;
  const std::size_t used =
      olderBytes_.load(std::memory_order_relaxed) +
      generation(newest_.load(std::memory_order_acquire)).bytes.load(std::memory_order_relaxed);
  return used <= settings_.maxBytes && bytes <= settings_.maxBytes - used;
}

void MemoryStore::open(std::int64_t nowMs) {
  if (newest_ - oldest_ + 1 >= kMaxGenerations) dropOldest(true);
  Generation& last = generation(newest_);
  // A generation closed early (for bytes) goes when the games it took have expired.
  if (ttlMs_ != 0) {
    last.expiresAt = std::min(last.expiresAt.load(), nowMs + ttlMs_ + sliceMs_);
  }
  const std::uint64_t number = newest_ + 1;
  Generation& next = generation(number);
  // A create that lost the race with a clear may have left a game behind here.
  next.table.clear();
  next.bytes = 0;
  next.closesAt = ttlMs_ == 0 ? kNever : nowMs + sliceMs_;
  // A create that read the clock just before the switch may still store into
  // the generation before: one more slice covers it.
  next.expiresAt = ttlMs_ == 0 ? kNever : next.closesAt + ttlMs_ + sliceMs_;
  newest_.store(number, std::memory_order_release);
}

void MemoryStore::dropOldest(bool forRoom) {
  const std::uint64_t number = oldest_;
  Generation& gone = generation(number);
  // Said before the clear, so that a create that stores into it afterwards
  // sees that it went and stores again.
  oldest_.store(number + 1, std::memory_order_seq_cst);
  const GameTable::Cleared cleared = gone.table.clear();
  gone.bytes = 0;
  (forRoom ? dropped_ : expired_).fetch_add(cleared.games, std::memory_order_relaxed);
  if (forRoom && cleared.games != 0 && !dropReported_.exchange(true) && onFirstDrop_) {
    onFirstDrop_();
  }
  freed_ += cleared.bytes;
}

void MemoryStore::maintain(std::int64_t nowMs, std::size_t bytes, Grant* grant) {
  std::size_t freed = 0;
  {
    std::lock_guard lock(maintenance_);
    freed_ = 0;
    if (grant != nullptr && grant->left != 0 && grant->generation >= oldest_ &&
        grant->generation <= newest_) {
      // What the thread did not spend goes back before the budget is looked at.
      generation(grant->generation).bytes.fetch_sub(grant->left, std::memory_order_relaxed);
    }
    Generation& last = generation(newest_);
    if (nowMs >= last.closesAt || last.bytes >= sliceBytes_) open(nowMs);
    while (newest_ > oldest_ && generation(oldest_).expiresAt <= nowMs) dropOldest(false);
    const auto recount = [this] {
      std::size_t older = 0;
      for (std::uint64_t n = oldest_; n < newest_; ++n) older += generation(n).bytes;
      olderBytes_.store(older, std::memory_order_relaxed);
    };
    recount();
    if (!fits(bytes)) {
      while (newest_ > oldest_ && !fits(bytes)) {
        dropOldest(true);
        recount();
      }
      if (!fits(bytes)) {
        // The newest generation alone leaves no room: it goes too.
        open(nowMs);
        dropOldest(true);
        recount();
      }
    }
    nextCheck_.store(
        std::min(generation(newest_).closesAt.load(), generation(oldest_).expiresAt.load()),
        std::memory_order_relaxed);
    if (grant != nullptr) {
      generation(newest_).bytes.fetch_add(bytes, std::memory_order_relaxed);
      grant->generation = newest_;
      grant->left = bytes;
    }
    freed = freed_;
  }
  // Given back outside the lock: the allocator may take a while over it.
  if (freed >= kTrimBytes) ::malloc_trim(0);
}

void MemoryStore::expire() {
  const std::int64_t nowMs = now();
  if (nowMs >= nextCheck_.load(std::memory_order_relaxed)) maintain(nowMs, 0, nullptr);
}

MemoryStore::Grant* MemoryStore::grantOfThread() {
  const std::uint64_t self = threadNumber();
  Grant& grant = grants_[self % kGrantSlots];
  std::uint64_t owner = grant.owner.load(std::memory_order_relaxed);
  if (owner == self) return &grant;
  if (owner == 0 && grant.owner.compare_exchange_strong(owner, self, std::memory_order_relaxed)) {
    return &grant;
  }
  return nullptr;
}

std::uint64_t MemoryStore::take(Grant* grant, std::int64_t nowMs, std::size_t bytes) {
  if (grant == nullptr) {
    Grant exact;
    maintain(nowMs, bytes, &exact);
    return exact.generation;
  }
  if (grant->left >= bytes && grant->generation == newest_.load(std::memory_order_acquire) &&
      nowMs < nextCheck_.load(std::memory_order_relaxed)) {
    grant->left -= bytes;
    return grant->generation;
  }
  maintain(nowMs, std::max(bytes, grantBytes_), grant);
  grant->left -= bytes;
  return grant->generation;
}

void MemoryStore::giveBack(Grant* grant, std::uint64_t number, std::size_t bytes) {
  if (grant != nullptr) {
    grant->left += bytes;
    return;
  }
  std::lock_guard lock(maintenance_);
  if (number < oldest_ || number > newest_) return;  // gone, and its count with it
  generation(number).bytes.fetch_sub(bytes, std::memory_order_relaxed);
  if (number != newest_) olderBytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryStore::prefetchLive(std::uint64_t hash, bool newestToo) const {
  const std::uint64_t newest = newest_.load(std::memory_order_acquire);
  anyLive([&](const Generation& g) {
    if (&g == &generation(newest)) {
      if (newestToo) g.table.prefetch(hash, true);
    } else {
      g.table.prefetch(hash, false);
    }
    return false;
  });
}

void MemoryStore::willAdd(std::string_view token) noexcept {
  prefetchLive(ring_[0]->table.hashOf(token), true);
}

Status MemoryStore::put(std::string_view token, std::string_view username,
                        std::string_view gamename) {
  const std::size_t texts = token.size() + username.size() + gamename.size();
  if (texts < token.size() || texts > std::numeric_limits<std::size_t>::max() - kBytesPerGame) {
    return Status::kUnavailable;
  }
  const std::size_t bytes = texts + kBytesPerGame;
  if (settings_.maxBytes != 0 && bytes > settings_.maxBytes) return Status::kUnavailable;
  const std::int64_t nowMs = ttlMs_ == 0 ? 0 : now();
  const std::uint64_t hash = ring_[0]->table.hashOf(token);
  // The older generations' slots, fetched side by side rather than one
  // lookup after the other; the newest is looked at by the add itself.
  if (newest_.load(std::memory_order_relaxed) != oldest_.load(std::memory_order_relaxed)) {
    prefetchLive(hash, false);
  }
  Grant* const grant = grantOfThread();
  for (bool again = false;; again = true) {
    const std::uint64_t number = take(grant, nowMs, bytes);
    Generation& into = generation(number);
    const auto refuse = [&](Status status) {
      giveBack(grant, number, bytes);
      return status;
    };
    try {
      if (again) {
        // Looked for already; the game may sit in the table it went into
        // last time, should that be live again, and goes in as it is.
        into.table.add(hash, token, username, gamename, static_cast<std::uint64_t>(nowMs));
      } else if (anyLive([&](const Generation& g) {
                   return &g != &into && g.table.contains(hash, token);
                 }) ||
                 !into.table.addNew(hash, token, username, gamename,
                                    static_cast<std::uint64_t>(nowMs))) {
        return refuse(Status::kTaken);
      }
    } catch (const std::bad_alloc&) {
      return refuse(Status::kUnavailable);
    } catch (const std::length_error&) {
      return refuse(Status::kUnavailable);
    }
    if (oldest_.load(std::memory_order_seq_cst) <= number) return Status::kOk;
    // The generation went while the game went in: into the newest with it.
  }
}

Lookup MemoryStore::get(std::string_view token) const {
  Lookup lookup;
  const std::uint64_t hash = ring_[0]->table.hashOf(token);
  FoundGame found;
  // No other live game has the token: put() refuses a second one.
  if (!anyLive([&](const Generation& g) { return g.table.find(hash, token, found); })) {
    return lookup;
  }
  if (ttlMs_ != 0 && now() - static_cast<std::int64_t>(found.stamp) >= ttlMs_) return lookup;
  lookup.status = Status::kOk;
  lookup.game.token = found.token;
  lookup.game.username = found.username;
  lookup.game.gamename = found.gamename;
  lookup.game.owner = std::move(found.owner);
  lookup.game.pin = std::move(found.pin);
  return lookup;
}

std::size_t MemoryStore::size() const {
  std::size_t total = 0;
  anyLive([&](const Generation& g) { return (total += g.table.size(), false); });
  return total;
}

std::size_t MemoryStore::bytesUsed() const {
  std::size_t total = 0;
  anyLive([&](const Generation& g) { return (total += g.bytes.load(), false); });
  return total;
}

std::size_t MemoryStore::bytesAllocated() const {
  std::size_t total = 0;
  for (const auto& generation : ring_) total += generation->table.bytesAllocated();
  return total;
}

std::size_t MemoryStore::generations() const {
  return static_cast<std::size_t>(newest_.load() - oldest_.load() + 1);
}

boost::asio::awaitable<Status> MemoryStore::add(std::string_view token, std::string_view username,
                                                std::string_view gamename, std::string_view) {
  co_return put(token, username, gamename);
}

boost::asio::awaitable<Lookup> MemoryStore::find(std::string_view token) {
  co_return get(token);
}

}  // namespace registry
