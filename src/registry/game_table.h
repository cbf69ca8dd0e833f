// The in-memory table of games by token, sharded for lookups in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace registry {

/// What a lookup gives back of a stored game.
struct FoundGame {
  std::string_view token;
  std::string_view username;
  std::string_view gamename;
  /// When the game was stored, as given to add(); 0 in a table without stamps.
  std::uint64_t stamp = 0;
  /// Set for a record longer than kUnpinnedRecordBytes: keeps its texts where
  /// they are after the table has been cleared, for a reply that is written
  /// piece by piece after the lookup has ended.
  std::shared_ptr<const void> owner;
  /// Held while the lookup's result is in use: the table cannot be cleared
  /// meanwhile, so the texts of a short record stay valid until it is let go.
  std::shared_lock<std::shared_mutex> pin;
};

/// Games kept by token, in memory, until the table is cleared.
///
/// A game is three byte strings: token, user name and game name, and, in a
/// table made with stamps, a number that its owner gives it (the store keeps
/// the time it was stored). Games are only ever appended, and all leave
/// together, by clear(). Several games may share a token: all are stored, and
/// a lookup by that token always answers with the one added first. Lookups
/// cost the same however many games are stored.
///
/// Thread safety: every member may be called from any number of threads at once.
/// Lookups run in parallel with each other; an append waits only for lookups and
/// appends that touch the same shard (a slice of the token space).
class GameTable {
 public:
  /// A lookup of a record with fewer bytes of texts than this holds no owner:
  /// its reply is short enough to be built whole while the pin is held.
  static constexpr std::size_t kUnpinnedRecordBytes = 256;

  /// `seed` keys the token hash; any value works. `stamped`: whether each
  /// game keeps the stamp given to add().
  explicit GameTable(std::uint64_t seed = 0, bool stamped = false);
  ~GameTable();
  GameTable(const GameTable&) = delete;
  GameTable& operator=(const GameTable&) = delete;

  /// The hash of `token` that the calls below taking one expect; tables made
  /// with the same seed agree on it.
  std::uint64_t hashOf(std::string_view token) const;

  /// Stores a game after every game stored so far. Never replaces a game.
  void add(std::string_view token, std::string_view username, std::string_view gamename,
           std::uint64_t stamp = 0);
  void add(std::uint64_t hash, std::string_view token, std::string_view username,
           std::string_view gamename, std::uint64_t stamp);
  /// Stores a game as add() does, but only when no game has its token yet:
  /// the look and the append are one step for every other caller. Whether
  /// it stored the game.
  bool addNew(std::uint64_t hash, std::string_view token, std::string_view username,
              std::string_view gamename, std::uint64_t stamp);

  /// Starts fetching what a call with `hash` (hashOf its token) will touch
  /// into the cache: the shard's lock and the slot its probe begins with,
  /// and, when `forAdd`, the place the next record goes, for writing. Takes
  /// no lock and changes nothing; a call made meanwhile only makes it fetch
  /// something else.
  void prefetch(std::uint64_t hash, bool forAdd) const;

  /// Finds the oldest game whose token equals `token` byte for byte and points
  /// `username` and `gamename` at its names, which stay where they are until
  /// the table is cleared. Returns false, leaving both untouched, when no game
  /// has that token.
  bool find(std::string_view token, std::string_view& username, std::string_view& gamename) const;
  /// The same, pointing `storedToken` at the stored copy of the token too.
  bool find(std::string_view token, std::string_view& username, std::string_view& gamename,
            std::string_view& storedToken) const;
  /// The same, with everything a lookup that outlives a clear() needs; `hash`
  /// is hashOf(token). `found` is untouched when no game has the token.
  bool find(std::uint64_t hash, std::string_view token, FoundGame& found) const;
  /// Whether a game has the token.
  bool contains(std::uint64_t hash, std::string_view token) const;

  /// What clear() let go of.
  struct Cleared {
    std::size_t games = 0;
    std::size_t bytes = 0;  // heap bytes the table held for them
  };
  /// Forgets every game and gives back the memory that held them, except the
  /// records that a lookup's owner still holds, which go when it does. Waits
  /// for lookups that hold a pin on the part it clears.
  Cleared clear();

  /// The number of games stored, those with a repeated token included.
  std::size_t size() const;

  /// Bytes of heap memory currently held for the stored games.
  std::size_t bytesAllocated() const;

 private:
  struct Shard;
  Shard& shardOf(std::uint64_t hash) const;
  bool insert(std::uint64_t hash, std::string_view token, std::string_view username,
              std::string_view gamename, std::uint64_t stamp, bool onlyNew);
  std::uint64_t seed_;
  bool stamped_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace registry
