// The in-memory table of games: its shards, chunks and lookups.
#include "registry/game_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

// Layout. Games are spread over kShardCount shards by the top bits of their
// token's hash; equal tokens always land in the same shard, so the order that
// matters (creation order among equal tokens) is kept inside one shard.
//
// A shard stores each game as one record in an append-only arena of chunks that
// never move:  [stamp] length(token) length(username) length(gamename) token
// username gamename, the numbers as LEB128 varints, the stamp only in a table
// made with stamps. A chunk is reference-counted, so that a lookup of a long
// record can keep it past a clear() of the table. The first game stored with a token is
// "indexed": an open-addressing hash table (linear probing) maps the token to
// its record's place, kept in the slot itself so that a lookup goes from the
// slot straight to the record. A later game with the same token is stored in
// the arena only, so a lookup needs just the index and always meets the oldest
// game.
//
// A create's cost is mostly waiting for memory: in a table of millions the
// slot its probe begins with is rarely in the cache, nor is the shard (its
// lock and the arena's tail) when another core stored into it last.
// prefetch() starts those loads before the caller needs them; it reads where
// they are from hints that a shard keeps beside its data, written under the
// lock and read without it.

namespace registry {
namespace {

constexpr unsigned kShardBits = 6;
constexpr std::size_t kShardCount = std::size_t{1} << kShardBits;

/// Arena chunks start small and double up to kMaxChunkBytes; a record larger
/// than kOwnChunkBytes gets a chunk of its own.
constexpr std::size_t kFirstChunkBytes = 1024;
constexpr std::size_t kMaxChunkBytes = 64 * 1024;
constexpr std::size_t kOwnChunkBytes = kMaxChunkBytes / 8;

/// The hash table starts with this many slots and doubles once more than
/// 3/4 of them would be taken.
constexpr std::size_t kFirstSlots = 16;

/// Where a record lives: the chunk number in the high 32 bits, the offset in
/// the low 32 bits.
using Place = std::uint64_t;

/// One slot of the hash table: the low 32 bits of the token's hash and the
/// place of the indexed game's record, its chunk number plus one first;
/// `chunk == 0` marks a free slot.
struct Slot {
  std::uint32_t hash;
  std::uint32_t chunk;
  std::uint32_t offset;

  bool free() const { return chunk == 0; }
};

Slot slotFor(std::uint32_t hash, Place place) {
  return {hash, static_cast<std::uint32_t>((place >> 32) + 1),
          static_cast<std::uint32_t>(place & 0xFFFFFFFF)};
}

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;

std::uint64_t finalMix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9;
  x ^= x >> 27;
  x *= 0x94D049BB133111EB;
  x ^= x >> 31;
  return x;
}

/// A keyed 64-bit hash of any bytes, eight at a time.
std::uint64_t hashBytes(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = seed ^ (s.size() * kGolden);
  auto step = [&h](std::uint64_t word) {
    h = (h ^ word) * kGolden;
    h ^= h >> 32;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    step(word);
  }
  if (i < s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, s.size() - i);
    step(word);
  }
  return finalMix(h);
}

std::size_t varintSize(std::size_t n) {
  std::size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

unsigned char* putVarint(unsigned char* out, std::size_t n) {
  while (n >= 0x80) {
    *out++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *out++ = static_cast<unsigned char>(n);
  return out;
}

std::size_t getVarint(const unsigned char*& in) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char byte = *in++;
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return n;
  }
}

/// The three texts of a stored record, viewed in place, and its stamp.
struct RecordView {
  std::string_view token;
  std::string_view username;
  std::string_view gamename;
  std::uint64_t stamp = 0;
};

RecordView readRecord(const unsigned char* p, bool stamped) {
  const std::uint64_t stamp = stamped ? getVarint(p) : 0;
  const std::size_t tokenLen = getVarint(p);
  const std::size_t userLen = getVarint(p);
  const std::size_t gameLen = getVarint(p);
  const char* text = reinterpret_cast<const char*>(p);
  return {
      {text, tokenLen}, {text + tokenLen, userLen}, {text + tokenLen + userLen, gameLen}, stamp};
}

[[noreturn]] void tooMany() {
  throw std::length_error("game registry shard is full");
}

}  // namespace

struct alignas(64) GameTable::Shard {
  /// Guards every member below. Lookups hold it shared, appends and clears
  /// exclusive.
  mutable std::shared_mutex mutex;

  /// Whether records begin with a stamp; set once, before any game.
  bool stamped = false;

  /// The arena. Chunks never move once allocated; `current` is the chunk that
  /// small records are appended to, `used` the bytes taken in it.
  std::vector<std::shared_ptr<unsigned char[]>> chunks;
  std::size_t current = 0;
  std::size_t used = 0;
  std::size_t currentBytes = 0;
  std::size_t nextChunkBytes = kFirstChunkBytes;
  std::size_t arenaBytes = 0;

  /// The games that have a slot: the first stored with each token.
  std::size_t indexed = 0;

  /// The hash table over the indexed games; empty until the first game.
  std::unique_ptr<Slot[]> slots;
  std::size_t slotCount = 0;

  /// Every game stored here, the repeated tokens included.
  std::size_t stored = 0;

  /// Where the next small record goes, for prefetch(); null before the
  /// first chunk. On the lines an append writes anyway.
  std::atomic<unsigned char*> tailHint{nullptr};

  /// The table and its mask, for prefetch(). On a line of their own, written
  /// only when the table grows or goes, so that reading them seldom misses.
  alignas(64) std::atomic<const Slot*> slotsHint{nullptr};
  std::atomic<std::size_t> maskHint{0};

  const unsigned char* recordOf(const Slot& slot) const {
    return chunks[slot.chunk - 1].get() + slot.offset;
  }

  /// The slot that holds `token`, or the free slot where it would go.
  /// Requires a table.
  Slot& probe(std::string_view token, std::uint32_t hash) const {
    const std::size_t mask = slotCount - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.free()) return slot;
      if (slot.hash == hash && readRecord(recordOf(slot), stamped).token == token) return slot;
    }
  }

  /// Makes room in the table for one more indexed game, doubling it if needed.
  void reserveSlot() {
    if (slotCount != 0 && (indexed + 1) * 4 <= slotCount * 3) return;
    const std::size_t count = slotCount == 0 ? kFirstSlots : slotCount * 2;
    if (count > (std::size_t{1} << 32)) tooMany();
    auto grown = std::make_unique<Slot[]>(count);  // zeroed: all free
    const std::size_t mask = count - 1;
    for (std::size_t j = 0; j < slotCount; ++j) {
      const Slot slot = slots[j];
      if (slot.free()) continue;
      std::size_t i = slot.hash & mask;
      while (!grown[i].free()) i = (i + 1) & mask;
      grown[i] = slot;
    }
    slots = std::move(grown);
    slotCount = count;
    slotsHint.store(slots.get(), std::memory_order_relaxed);
    maskHint.store(mask, std::memory_order_relaxed);
  }

  /// Appends a chunk of `bytes` and returns its number.
  std::size_t newChunk(std::size_t bytes) {
    // A slot holds the chunk number plus one in 32 bits.
    if (chunks.size() >= (std::size_t{1} << 32) - 1) tooMany();
    chunks.reserve(chunks.size() + 1);
    chunks.push_back(std::make_shared_for_overwrite<unsigned char[]>(bytes));
    arenaBytes += bytes;
    return chunks.size() - 1;
  }

  /// Room for a record of `bytes` in the arena.
  Place allocate(std::size_t bytes) {
    if (bytes > kOwnChunkBytes) return Place{newChunk(bytes)} << 32;
    if (chunks.empty() || currentBytes - used < bytes) {
      std::size_t size = nextChunkBytes;
      while (size < bytes) size *= 2;  // ends by kMaxChunkBytes, as bytes <= kOwnChunkBytes
      current = newChunk(size);
      currentBytes = size;
      used = 0;
      nextChunkBytes = std::min(size * 2, kMaxChunkBytes);
    }
    const Place place = (Place{current} << 32) | used;
    used += bytes;
    return place;
  }

  unsigned char* at(Place place) { return chunks[place >> 32].get() + (place & 0xFFFFFFFF); }

  std::size_t bytesAllocated() const {
    return arenaBytes + chunks.capacity() * sizeof(chunks[0]) + slotCount * sizeof(Slot);
  }
};

GameTable::GameTable(std::uint64_t seed, bool stamped)
    : seed_(seed), stamped_(stamped), shards_(std::make_unique<Shard[]>(kShardCount)) {
  for (std::size_t i = 0; i < kShardCount; ++i) shards_[i].stamped = stamped;
}

GameTable::~GameTable() = default;

std::uint64_t GameTable::hashOf(std::string_view token) const {
  return hashBytes(token, seed_);
}

GameTable::Shard& GameTable::shardOf(std::uint64_t hash) const {
  return shards_[hash >> (64 - kShardBits)];
}

void GameTable::add(std::string_view token, std::string_view username, std::string_view gamename,
                    std::uint64_t stamp) {
  add(hashOf(token), token, username, gamename, stamp);
}

void GameTable::add(std::uint64_t hash, std::string_view token, std::string_view username,
                    std::string_view gamename, std::uint64_t stamp) {
  insert(hash, token, username, gamename, stamp, false);
}

bool GameTable::addNew(std::uint64_t hash, std::string_view token, std::string_view username,
                       std::string_view gamename, std::uint64_t stamp) {
  return insert(hash, token, username, gamename, stamp, true);
}

bool GameTable::insert(std::uint64_t h, std::string_view token, std::string_view username,
                       std::string_view gamename, std::uint64_t stamp, bool onlyNew) {
  const auto hash = static_cast<std::uint32_t>(h);
  Shard& shard = shardOf(h);

  const std::size_t header = (stamped_ ? varintSize(stamp) : 0) + varintSize(token.size()) +
                             varintSize(username.size()) + varintSize(gamename.size());
  const std::size_t limit = std::numeric_limits<std::size_t>::max() - header;
  if (token.size() > limit || username.size() > limit - token.size() ||
      gamename.size() > limit - token.size() - username.size()) {
    throw std::length_error("game too large");
  }
  const std::size_t bytes = header + token.size() + username.size() + gamename.size();

  std::unique_lock lock(shard.mutex);
  // Everything that can fail to allocate happens before the game is written,
  // so a failure leaves the shard as it was.
  Slot* slot = shard.slotCount == 0 ? nullptr : &shard.probe(token, hash);
  const bool first = slot == nullptr || slot->free();
  if (!first && onlyNew) return false;
  if (first) {
    const Slot* const table = shard.slots.get();
    shard.reserveSlot();
    if (shard.slots.get() != table) slot = &shard.probe(token, hash);
  }
  const Place place = shard.allocate(bytes);

  unsigned char* const record = shard.at(place);
  unsigned char* out = record;
  if (stamped_) out = putVarint(out, stamp);
  out = putVarint(out, token.size());
  out = putVarint(out, username.size());
  out = putVarint(out, gamename.size());
  if (!token.empty()) std::memcpy(out, token.data(), token.size());
  out += token.size();
  if (!username.empty()) std::memcpy(out, username.data(), username.size());
  out += username.size();
  if (!gamename.empty()) std::memcpy(out, gamename.data(), gamename.size());

  if (first) {
    ++shard.indexed;
    *slot = slotFor(hash, place);
  }
  ++shard.stored;
  // A record of a chunk of its own leaves the tail where it was.
  if (bytes <= kOwnChunkBytes) shard.tailHint.store(record + bytes, std::memory_order_relaxed);
  return true;
}

void GameTable::prefetch(std::uint64_t h, bool forAdd) const {
  const Shard& shard = shardOf(h);
  // The lines of the lock and of the counts an append changes, all before
  // the hints' line; a stale table or mask points the slot's prefetch at
  // other memory, never at a fault: a prefetch does not fault.
  const auto* const lines = reinterpret_cast<const char*>(&shard);
  const auto* const hints = reinterpret_cast<const char*>(&shard.slotsHint);
  const Slot* const slots = shard.slotsHint.load(std::memory_order_relaxed);
  const Slot* const first =
      slots == nullptr ? nullptr : slots + (h & shard.maskHint.load(std::memory_order_relaxed));
  if (!forAdd) {
    for (const char* line = lines; line < hints; line += 64) __builtin_prefetch(line, 0);
    if (first != nullptr) __builtin_prefetch(first, 0);
    return;
  }
  for (const char* line = lines; line < hints; line += 64) __builtin_prefetch(line, 1);
  if (first != nullptr) __builtin_prefetch(first, 1);
  // Read from a line just asked for: waits for it, but the loads above are
  // on their way meanwhile.
  if (const unsigned char* tail = shard.tailHint.load(std::memory_order_relaxed)) {
    __builtin_prefetch(tail, 1);
  }
}

bool GameTable::find(std::string_view token, std::string_view& username,
                     std::string_view& gamename) const {
  std::string_view storedToken;
  return find(token, username, gamename, storedToken);
}

bool GameTable::find(std::string_view token, std::string_view& username, std::string_view& gamename,
                     std::string_view& storedToken) const {
  FoundGame found;
  if (!find(hashOf(token), token, found)) return false;
  // Records never move or change until a clear(): the views outlive the pin.
  username = found.username;
  gamename = found.gamename;
  storedToken = found.token;
  return true;
}

bool GameTable::find(std::uint64_t h, std::string_view token, FoundGame& found) const {
  const auto hash = static_cast<std::uint32_t>(h);
  const Shard& shard = shardOf(h);

  std::shared_lock lock(shard.mutex);
  if (shard.slotCount == 0) return false;
  const Slot& slot = shard.probe(token, hash);
  if (slot.free()) return false;
  const RecordView record = readRecord(shard.recordOf(slot), stamped_);
  found.token = record.token;
  found.username = record.username;
  found.gamename = record.gamename;
  found.stamp = record.stamp;
  if (record.token.size() + record.username.size() + record.gamename.size() >=
      kUnpinnedRecordBytes) {
    found.owner = shard.chunks[slot.chunk - 1];
  } else {
    found.owner.reset();
  }
  found.pin = std::move(lock);
  return true;
}

bool GameTable::contains(std::uint64_t h, std::string_view token) const {
  const Shard& shard = shardOf(h);
  std::shared_lock lock(shard.mutex);
  return shard.slotCount != 0 && !shard.probe(token, static_cast<std::uint32_t>(h)).free();
}

GameTable::Cleared GameTable::clear() {
  Cleared cleared;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    Shard& shard = shards_[i];
    // Taken out under the lock, given back after it, so that lookups of the
    // shard wait only for the exchange.
    std::vector<std::shared_ptr<unsigned char[]>> chunks;
    std::unique_ptr<Slot[]> slots;
    {
      std::unique_lock lock(shard.mutex);
      cleared.games += shard.stored;
      cleared.bytes += shard.bytesAllocated();
      chunks.swap(shard.chunks);
      slots = std::move(shard.slots);
      shard.slotCount = 0;
      shard.slotsHint.store(nullptr, std::memory_order_relaxed);
      shard.maskHint.store(0, std::memory_order_relaxed);
      shard.tailHint.store(nullptr, std::memory_order_relaxed);
      shard.indexed = 0;
      shard.stored = 0;
      shard.current = 0;
      shard.used = 0;
      shard.currentBytes = 0;
      shard.nextChunkBytes = kFirstChunkBytes;
      shard.arenaBytes = 0;
    }
  }
  return cleared;
}

std::size_t GameTable::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    total += shards_[i].stored;
  }
  return total;
}

std::size_t GameTable::bytesAllocated() const {
  std::size_t total = kShardCount * sizeof(Shard);
  for (std::size_t i = 0; i < kShardCount; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    total += shards_[i].bytesAllocated();
  }
  return total;
}

}  // namespace registry
