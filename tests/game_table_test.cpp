#include "registry/game_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "randomstring.h"

namespace {

using namespace std::string_literals;

struct Names {
  std::string username;
  std::string gamename;
  bool operator==(const Names&) const = default;
};

using registry::GameTable;

std::optional<Names> lookup(const GameTable& registry, std::string_view token) {
  std::string_view username, gamename;
  if (!registry.find(token, username, gamename)) return std::nullopt;
  return Names{std::string(username), std::string(gamename)};
}

TEST(GameTable, MatchesTokensByteForByte) {
  GameTable registry;
  registry.add("Token", "alice", "first");
  registry.add("token ", "bob", "trailing space");
  registry.add("", "carol", "empty token");
  registry.add("a\0b"s, "dave\0x"s, "nul\0"s);
  registry.add("a", "", "");

  const std::vector<std::pair<std::string, std::optional<Names>>> cases = {
      {"Token", Names{"alice", "first"}},
      {"token", std::nullopt},
      {"TOKEN", std::nullopt},
      {"Token ", std::nullopt},
      {"Toke", std::nullopt},
      {"token ", Names{"bob", "trailing space"}},
      {" token", std::nullopt},
      {"", Names{"carol", "empty token"}},
      {"a\0b"s, Names{"dave\0x"s, "nul\0"s}},
      {"a\0"s, std::nullopt},
      {"a\0c"s, std::nullopt},
      {"a", Names{"", ""}},
      {"b", std::nullopt},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(lookup(registry, token), expected) << '"' << token << '"';
  }
  EXPECT_EQ(registry.size(), 5u);
}

TEST(GameTable, MissLeavesOutputsUntouched) {
  GameTable registry;
  std::string_view username = "keep", gamename = "these";
  EXPECT_FALSE(registry.find("nothing stored yet", username, gamename));
  registry.add("x", "u", "g");
  EXPECT_FALSE(registry.find("y", username, gamename));
  EXPECT_EQ(username, "keep");
  EXPECT_EQ(gamename, "these");
}

TEST(GameTable, RepeatedTokenAlwaysAnswersWithOldestGame) {
  GameTable registry;
  registry.add("dup", "first user", "first game");
  registry.add("dup", "second user", "second game");
  // Enough other games in between that the index grows many times over.
  for (int i = 0; i < 50000; ++i) registry.add("other" + std::to_string(i), "u", "g");
  registry.add("dup", "third user", "third game");

  EXPECT_EQ(lookup(registry, "dup"), (Names{"first user", "first game"}));
  EXPECT_EQ(registry.size(), 50003u);
}

TEST(GameTable, StoresNamesOfAnySize) {
  GameTable registry;
  std::mt19937 rng(7);
  std::map<std::string, Names> added;
  // Sizes from empty to well past an arena chunk, so records fill chunks
  // unevenly, leave tails unused and get chunks of their own; 127/128 is
  // where a length takes a second byte.
  const std::vector<std::size_t> sizes = {0, 1, 127, 128, 4000, 5000, 40000, 300000, 600000};
  for (int i = 0; i < 200; ++i) {
    const std::size_t userSize = sizes[rng() % sizes.size()];
    const std::size_t gameSize = sizes[rng() % sizes.size()] / 4;
    const std::string token(static_cast<std::size_t>(i % 200) + 1, static_cast<char>('A' + i % 26));
    Names names{std::string(userSize, static_cast<char>('a' + i % 26)),
                std::string(gameSize, static_cast<char>(i % 256))};
    if (!names.username.empty()) names.username.back() = '!';
    registry.add(token, names.username, names.gamename);
    added.emplace(token, std::move(names));  // keeps the oldest for a repeated token
  }
  for (const auto& [token, names] : added) {
    EXPECT_EQ(lookup(registry, token), names) << token.size() << " x " << token[0];
  }
}

TEST(GameTable, HoldsManyGamesCompactlyAndFindsEach) {
  constexpr std::size_t kGames = 200000;
  GameTable registry;
  std::vector<std::string> tokens;
  tokens.reserve(kGames);
  std::size_t nameBytes = 0;
  for (std::size_t i = 0; i < kGames; ++i) {
    tokens.push_back(randomString(32));
    const std::string username = "player" + std::to_string(i);
    const std::string gamename = "game " + std::to_string(i * 7);
    nameBytes += username.size() + gamename.size();
    registry.add(tokens.back(), username, gamename);
  }
  EXPECT_EQ(registry.size(), kGames);
  // Tokens included, at most 96 bytes per game beyond the names.
  EXPECT_LE(registry.bytesAllocated(), nameBytes + 96 * kGames);

  for (std::size_t i = 0; i < kGames; ++i) {
    const auto found = lookup(registry, tokens[i]);
    ASSERT_TRUE(found) << i;
    ASSERT_EQ(*found, (Names{"player" + std::to_string(i), "game " + std::to_string(i * 7)})) << i;
  }
  for (int i = 0; i < 1000; ++i) {
    std::string absent = tokens[static_cast<std::size_t>(i)];
    absent[0] = '0';  // never a letter
    EXPECT_FALSE(lookup(registry, absent));
  }
}

TEST(GameTable, AddNewStoresOnlyATokenNoGameHas) {
  GameTable registry;
  registry.add("old", "first", "g");
  registry.add("old", "second", "g");
  const struct {
    std::string token;
    std::string username;
    bool stored;
    Names answer;  // the lookup afterwards
  } cases[] = {
      {"new", "carol", true, {"carol", "n"}}, {"new", "dave", false, {"carol", "n"}},
      {"old", "erin", false, {"first", "g"}}, {"", "frank", true, {"frank", "n"}},
      {"", "grace", false, {"frank", "n"}},   {"New", "heidi", true, {"heidi", "n"}},
  };
  for (const auto& c : cases) {
    const std::uint64_t hash = registry.hashOf(c.token);
    registry.prefetch(hash, true);
    EXPECT_EQ(registry.addNew(hash, c.token, c.username, "n", 0), c.stored) << c.token;
    EXPECT_EQ(lookup(registry, c.token), c.answer) << c.token;
  }
  EXPECT_EQ(registry.size(), 5u);
  // Through growth of the index and a clear, the hints stay safe to follow.
  for (int i = 0; i < 5000; ++i) {
    const std::string token = "t" + std::to_string(i);
    const std::uint64_t hash = registry.hashOf(token);
    registry.prefetch(hash, i % 2 == 0);
    ASSERT_TRUE(registry.addNew(hash, token, "u", "g", 0)) << token;
  }
  registry.clear();
  registry.prefetch(registry.hashOf("new"), true);
  registry.prefetch(registry.hashOf("new"), false);
  EXPECT_TRUE(registry.addNew(registry.hashOf("new"), "new", "again", "n", 0));
  EXPECT_EQ(lookup(registry, "new"), (Names{"again", "n"}));
}

// Threads that add the same tokens at once: each token is stored exactly
// once, by one of them, and every thread's answer agrees with what is stored.
TEST(GameTable, ConcurrentAddNewStoresEachTokenOnce) {
  constexpr int kThreads = 6;
  constexpr int kTokens = 1 << 14;  // odd steps through it visit every token
  GameTable registry;
  std::vector<std::vector<char>> won(kThreads, std::vector<char>(kTokens, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTokens; ++i) {
        // Each thread goes its own way through the tokens, so that they meet.
        const int n = (i * (2 * t + 1)) % kTokens;
        const std::string token = "race-" + std::to_string(n);
        const std::uint64_t hash = registry.hashOf(token);
        registry.prefetch(hash, true);
        won[t][n] = registry.addNew(hash, token, "thread" + std::to_string(t), token, 0) ? 1 : 0;
        registry.prefetch(registry.hashOf("race-" + std::to_string(i)), false);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n = 0; n < kTokens; ++n) {
    int winner = -1;
    for (int t = 0; t < kThreads; ++t) {
      if (won[t][n] == 0) continue;
      ASSERT_EQ(winner, -1) << "two stores of race-" << n;
      winner = t;
    }
    ASSERT_NE(winner, -1) << n;
    const std::string token = "race-" + std::to_string(n);
    ASSERT_EQ(lookup(registry, token), (Names{"thread" + std::to_string(winner), token}));
  }
  EXPECT_EQ(registry.size(), static_cast<std::size_t>(kTokens));
}

/// The names a concurrency-test game is stored with, derived from its token.
Names namesFor(const std::string& token) {
  return {"user of " + token, std::string(token.size() % 40, '#') + token};
}

TEST(GameTable, ConcurrentAddsAndLookupsSeeWholeGames) {
  constexpr int kWriters = 6;
  constexpr int kReaders = 4;
  constexpr int kPerWriter = 15000;
  constexpr int kShared = 64;  // tokens every writer adds, under its own names
  GameTable registry;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<bool> failed{false};

  auto tokenOf = [](int writer, int i) { return std::to_string(writer) + "-" + std::to_string(i); };
  auto sharedToken = [](int i) { return "shared-" + std::to_string(i); };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string token = tokenOf(w, i);
        const Names names = namesFor(token);
        registry.add(token, names.username, names.gamename);
        if (i % kShared == 0) {
          const std::string shared = sharedToken(i / kShared % kShared);
          registry.add(shared, "writer" + std::to_string(w), shared);
        }
        // A game is findable as soon as its add returns.
        const std::string earlier = tokenOf(w, i / 2);
        if (lookup(registry, earlier) != namesFor(earlier)) failed = true;
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      std::map<std::string, Names> sharedSeen;
      while (writersLeft > 0) {
        const std::string token =
            tokenOf(static_cast<int>(rng() % kWriters), static_cast<int>(rng() % kPerWriter));
        if (const auto found = lookup(registry, token); found && *found != namesFor(token)) {
          failed = true;
        }
        // Once a repeated token is found, later adds never change its answer.
        const std::string shared = sharedToken(static_cast<int>(rng() % kShared));
        if (const auto found = lookup(registry, shared)) {
          const auto [it, firstSight] = sharedSeen.emplace(shared, *found);
          if (!firstSight && it->second != *found) failed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(failed);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string token = tokenOf(w, i);
      ASSERT_EQ(lookup(registry, token), namesFor(token)) << token;
    }
  }
  for (int i = 0; i < kShared; ++i) {
    const auto found = lookup(registry, sharedToken(i));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->gamename, sharedToken(i));
  }
  const std::size_t sharedAdds = kWriters * ((kPerWriter + kShared - 1) / kShared);
  EXPECT_EQ(registry.size(), kWriters * kPerWriter + sharedAdds);
}

}  // namespace
