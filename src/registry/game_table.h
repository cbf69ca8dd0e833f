#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace registry {

/// Games kept by token for the life of the table, in memory.
///
/// A game is three byte strings: token, user name and game name. Games are only
/// ever appended; none is changed or removed. Several games may share a token:
/// all are stored, and a lookup by that token always answers with the one added
/// first. Lookups cost the same however many games are stored.
///
/// Thread safety: every member may be called from any number of threads at once.
/// Lookups run in parallel with each other; an append waits only for lookups and
/// appends that touch the same shard (a slice of the token space).
class GameTable {
 public:
  /// `seed` keys the token hash; any value works.
  explicit GameTable(std::uint64_t seed = 0);
  ~GameTable();
  GameTable(const GameTable&) = delete;
  GameTable& operator=(const GameTable&) = delete;

  /// Stores a game after every game stored so far. Never replaces a game.
  void add(std::string_view token, std::string_view username, std::string_view gamename);

  /// Finds the oldest game whose token equals `token` byte for byte and points
  /// `username` and `gamename` at its names, which stay where they are for the
  /// life of the table. Returns false, leaving both untouched, when no game
  /// has that token.
  bool find(std::string_view token, std::string_view& username, std::string_view& gamename) const;
  /// The same, pointing `storedToken` at the stored copy of the token too.
  bool find(std::string_view token, std::string_view& username, std::string_view& gamename,
            std::string_view& storedToken) const;

  /// The number of games stored, those with a repeated token included.
  std::size_t size() const;

  /// Bytes of heap memory currently held for the stored games.
  std::size_t bytesAllocated() const;

 private:
  struct Shard;
  std::uint64_t seed_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace registry
