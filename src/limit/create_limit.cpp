#include "limit/create_limit.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>

// Each bucket is kept as the one time at which it is full again ("full at").
// A bucket with `full at` F holds, at the time t, burst - max(0, F - t) / period
// tokens: spending a token moves F one period later, and F - t shrinks as time
// passes, which is the refill. A take at t finds a token when
// F - t <= (burst - 1) * period, and then sets F = max(F, t) + period. A bucket
// with F <= t is full, the same as a bucket not in the table. Times are integer
// nanoseconds, so that no rounding builds up.
//
// A shard holds its buckets in an array of nodes made once. Node 0 is the head
// of a circular doubly linked list of the shard's buckets from the most
// recently used (head.next) to the least (head.prev). An index of slots, each
// the first node of a chain of the buckets whose hash falls there (0: none),
// finds a client's bucket. Nodes given up go to a free list; nodes past
// `fresh` have never been used, so the pages behind them are not touched
// before the table fills.

namespace limit {

namespace {

using Nanoseconds = std::chrono::nanoseconds;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::uint32_t kMaxShards = 64;

/// Decimal digits, at least one, then optionally "." and at least one more.
bool isDecimal(std::string_view text) {
  const std::size_t point = text.find('.');
  const auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (point == std::string_view::npos) return digits(text);
  return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

bool inBounds(const RateLimit& limit) {
  return limit.perSecond >= kMinRatePerSecond && limit.perSecond <= kMaxRatePerSecond &&
         limit.burst >= 1 && limit.burst <= kMaxBurst;
}

}  // namespace

std::optional<RateLimit> parseRateLimit(std::string_view text, std::string& why) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    why = "no burst: expected RATE[/s|/m],BURST";
    return std::nullopt;
  }
  std::string_view rateText = text.substr(0, comma);
  const std::string_view burstText = text.substr(comma + 1);

  double perUnit = 1;  // seconds in the rate's unit
  if (const std::size_t slash = rateText.find('/'); slash != std::string_view::npos) {
    const std::string_view unit = rateText.substr(slash + 1);
    if (unit == "m") {
      perUnit = 60;
    } else if (unit != "s") {
      why = "rate unit must be /s or /m";
      return std::nullopt;
    }
    rateText = rateText.substr(0, slash);
  }
  if (!isDecimal(rateText)) {
    why = "rate must be a positive decimal number";
    return std::nullopt;
  }
  double rate = 0;
  const auto [rateEnd, rateError] = std::from_chars(
      rateText.data(), rateText.data() + rateText.size(), rate, std::chars_format::fixed);
  if (rateError == std::errc() && rateEnd == rateText.data() + rateText.size() && rate == 0) {
    why = "rate must be above zero";
    return std::nullopt;
  }
  const double perSecond = rate / perUnit;
  // Out of range for a double (hundreds of digits) is out of these bounds too.
  if (rateError != std::errc() || perSecond < kMinRatePerSecond || perSecond > kMaxRatePerSecond) {
    why = "rate must be from 0.001/s to 1000000/s";
    return std::nullopt;
  }

  unsigned burst = 0;
  const bool digits =
      !burstText.empty() &&
      std::all_of(burstText.begin(), burstText.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, error] =
      std::from_chars(burstText.data(), burstText.data() + burstText.size(), burst);
  if (!digits || error != std::errc() || end != burstText.data() + burstText.size() || burst < 1 ||
      burst > kMaxBurst) {
    why = "burst must be a whole number from 1 to 1000000";
    return std::nullopt;
  }
  return RateLimit{perSecond, burst};
}

/// One bucket, or the head of the shard's list (node 0).
struct Node {
  std::uint64_t bits;  // the client's key
  std::int64_t fullAt;
  std::uint32_t chain;  // the next node in the same index slot; 0 ends the chain
  std::uint32_t next;   // the next less recently used node; 0 after the least
  std::uint32_t prev;   // the next more recently used node; 0 before the most
  ClientKey::Family family;
};
static_assert(sizeof(Node) + sizeof(std::uint32_t) == CreateLimiter::kBytesPerBucket);

/// On cache lines of its own, so that takes on different shards share none.
struct alignas(64) CreateLimiter::Shard {
  // Guards every field below: the nodes' buckets and links, the index, the
  // free list and the counts.
  std::mutex mutex;
  std::unique_ptr<Node[]> nodes;           // node 0 heads the list; buckets from 1
  std::unique_ptr<std::uint32_t[]> slots;  // the first node of each chain, 0 none
  std::uint32_t free = 0;                  // given-up nodes, chained through `chain`
  std::uint32_t fresh = 1;                 // the first node never used
  std::uint32_t used = 0;                  // buckets in the table

  Node& head() { return nodes[0]; }

  void unlinkFromList(std::uint32_t n) {
    nodes[nodes[n].prev].next = nodes[n].next;
    nodes[nodes[n].next].prev = nodes[n].prev;
  }
  void pushFront(std::uint32_t n) {
    nodes[n].prev = 0;
    nodes[n].next = head().next;
    nodes[head().next].prev = n;
    head().next = n;
  }
  void unlinkFromChain(std::uint32_t& slot, std::uint32_t n) {
    std::uint32_t* link = &slot;
    while (*link != n) link = &nodes[*link].chain;
    *link = nodes[n].chain;
  }
};

CreateLimiter::CreateLimiter(RateLimit limit, std::size_t maxBuckets)
    : limit_(limit), seed_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32) {
  if (!inBounds(limit)) throw std::invalid_argument("rate limit out of bounds");
  if (maxBuckets == 0) throw std::invalid_argument("a rate limit table needs a bucket");
  period_ = std::max<std::int64_t>(1, std::llround(static_cast<double>(kSecond) / limit.perSecond));
  tolerance_ = period_ * (limit.burst - 1);

  const std::size_t wanted = std::min<std::size_t>(kMaxShards, maxBuckets / kMinShardBuckets);
  const std::uint32_t shards = wanted == 0 ? 1 : std::bit_floor(static_cast<std::uint32_t>(wanted));
  const std::size_t perShard = maxBuckets / shards;
  if (perShard >= std::numeric_limits<std::uint32_t>::max() / 2) {
    throw std::invalid_argument("rate limit table too large");
  }
  shardMask_ = shards - 1;
  shardBuckets_ = static_cast<std::uint32_t>(perShard);
  slotMask_ = std::bit_ceil(shardBuckets_) - 1;

  shards_ = std::make_unique<Shard[]>(shards);
  for (std::uint32_t i = 0; i < shards; ++i) {
    Shard& shard = shards_[i];
    shard.nodes = std::make_unique_for_overwrite<Node[]>(std::size_t{shardBuckets_} + 1);
    shard.head().next = shard.head().prev = 0;
    shard.slots = std::make_unique<std::uint32_t[]>(std::size_t{slotMask_} + 1);
  }
}

CreateLimiter::~CreateLimiter() = default;

CreateLimiter::Decision CreateLimiter::take(const ClientKey& client,
                                            std::chrono::steady_clock::time_point now) {
  const std::int64_t t = std::chrono::duration_cast<Nanoseconds>(now.time_since_epoch()).count();
  const std::uint64_t hash = client.hash(seed_);
  Shard& shard = shards_[(hash >> 32) & shardMask_];
  std::lock_guard lock(shard.mutex);
  Node* nodes = shard.nodes.get();
  std::uint32_t& slot = shard.slots[hash & slotMask_];
  // Takes bucket `n` out of the list and the index.
  const auto forget = [&](std::uint32_t n) {
    shard.unlinkFromList(n);
    shard.unlinkFromChain(
        shard.slots[ClientKey(nodes[n].family, nodes[n].bits).hash(seed_) & slotMask_], n);
  };

  std::uint32_t n = slot;
  while (n != 0 && (nodes[n].bits != client.bits() || nodes[n].family != client.family())) {
    n = nodes[n].chain;
  }
  if (n != 0) {
    shard.unlinkFromList(n);
  } else {
    if (shard.free != 0) {
      n = shard.free;
      shard.free = nodes[n].chain;
      ++shard.used;
    } else if (shard.fresh <= shardBuckets_) {
      n = shard.fresh++;
      ++shard.used;
    } else {
      n = shard.head().prev;  // the least recently used
      forget(n);
    }
    nodes[n].bits = client.bits();
    nodes[n].family = client.family();
    nodes[n].fullAt = t;
    nodes[n].chain = slot;
    slot = n;
  }
  shard.pushFront(n);

  Decision decision;
  Node& bucket = nodes[n];
  const std::int64_t owed = bucket.fullAt - t;  // how far from full, in time
  if (owed <= tolerance_) {
    bucket.fullAt = std::max(bucket.fullAt, t) + period_;
    decision.allowed = true;
  } else {
    const std::int64_t seconds = (owed - tolerance_ + kSecond - 1) / kSecond;
    decision.retryAfterSeconds = static_cast<unsigned>(
        std::min<std::int64_t>(seconds, std::numeric_limits<unsigned>::max()));
  }

  // One bucket at a time, the least recently used, once it has refilled.
  const std::uint32_t oldest = shard.head().prev;
  if (oldest != n && nodes[oldest].fullAt <= t) {
    forget(oldest);
    nodes[oldest].chain = shard.free;
    shard.free = oldest;
    --shard.used;
  }
  return decision;
}

std::size_t CreateLimiter::size() const {
  std::size_t total = 0;
  for (std::uint32_t i = 0; i <= shardMask_; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    total += shards_[i].used;
  }
  return total;
}

}  // namespace limit
