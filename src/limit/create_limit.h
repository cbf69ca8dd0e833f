#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "limit/client_key.h"

namespace limit {

/// How often one client may do something: `perSecond` on average, and up to
/// `burst` times at once after a quiet spell.
struct RateLimit {
  double perSecond = 0;
  unsigned burst = 0;

  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

/// The bounds that parseRateLimit and CreateLimiter accept.
inline constexpr double kMinRatePerSecond = 0.001;
inline constexpr double kMaxRatePerSecond = 1e6;
inline constexpr unsigned kMaxBurst = 1'000'000;

/// Reads a rate limit as the option writes it: "RATE[/s|/m],BURST", e.g.
/// "5/s,20", "30/m,10", or "5,20" (per second). RATE is a decimal number
/// ("0.5"), from kMinRatePerSecond to kMaxRatePerSecond once per second;
/// BURST a whole number from 1 to kMaxBurst. On failure returns nothing and
/// sets `why` to a few words saying what is wrong.
std::optional<RateLimit> parseRateLimit(std::string_view text, std::string& why);

/// A token bucket per client, for how often each client may create.
///
/// A client seen for the first time has a full bucket of `burst` tokens; each
/// take() spends one, and the bucket refills continuously at `perSecond` up to
/// `burst` again. A take() from an empty bucket is refused and spends nothing.
///
/// The buckets live in a table of a fixed size, whose memory is all set aside
/// when the limiter is made: kBytesPerBucket a bucket when a shard's part of
/// the bound is a power of two (up to 4 bytes more otherwise), 2.25 MiB for
/// the default bound kDefaultMaxBuckets. When it is full, a new client takes the
/// place of the client least recently seen, which starts with a full bucket if
/// it comes back; so does a client whose bucket has refilled, which is no
/// different from one never seen.
///
/// The table is split into shards by a keyed hash of the client, each with its
/// own lock and its own part of the bound, so which client is given up is the
/// least recently seen of its shard. A table of fewer than 2 * kMinShardBuckets
/// buckets is one shard, and gives up exactly the least recently seen client.
///
/// Thread safety: take() and size() may be called from any number of threads
/// at once; a take() waits only for takes on the same shard. take() allocates
/// nothing.
class CreateLimiter {
 public:
  static constexpr std::size_t kDefaultMaxBuckets = 65536;
  /// The memory of one bucket: its client, its state and its links in the
  /// table, and its share of the table's index.
  static constexpr std::size_t kBytesPerBucket = 36;
  /// The fewest buckets a shard is made with, when the bound allows it.
  static constexpr std::size_t kMinShardBuckets = 256;

  /// The answer of take().
  struct Decision {
    bool allowed = false;
    /// When refused: whole seconds, rounded up and at least 1, until the
    /// client's bucket holds a token again. 0 when allowed.
    unsigned retryAfterSeconds = 0;
  };

  /// Keeps at most `maxBuckets` buckets (rounded down to a whole number per
  /// shard; maxBuckets() says how many). Throws std::invalid_argument when
  /// `limit` is out of the bounds parseRateLimit accepts or `maxBuckets` is 0.
  explicit CreateLimiter(RateLimit limit, std::size_t maxBuckets = kDefaultMaxBuckets);
  ~CreateLimiter();
  CreateLimiter(const CreateLimiter&) = delete;
  CreateLimiter& operator=(const CreateLimiter&) = delete;

  /// Spends one of the client's tokens at the time `now`, or refuses. Times
  /// passed by different calls need not be in order.
  Decision take(const ClientKey& client, std::chrono::steady_clock::time_point now);

  /// The buckets in the table now.
  std::size_t size() const;
  /// The most buckets the table keeps.
  std::size_t maxBuckets() const { return shardBuckets_ * (shardMask_ + 1); }
  const RateLimit& limit() const { return limit_; }

 private:
  struct Shard;

  RateLimit limit_;
  std::int64_t period_;     // nanoseconds a token takes to refill
  std::int64_t tolerance_;  // (burst - 1) periods: how far a bucket may be from full and still give
  std::uint64_t seed_;      // keys the hash, so that clients cannot pick where their keys land
  std::uint32_t shardMask_;
  std::uint32_t shardBuckets_;
  std::uint32_t slotMask_;  // each shard's index has slotMask_ + 1 slots
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace limit
