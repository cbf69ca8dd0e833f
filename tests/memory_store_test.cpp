#include "registry/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using registry::MemorySettings;
using registry::MemoryStore;
using registry::Status;

/// A clock that moves only when told to.
struct ManualClock {
  const MemorySettings::Clock::time_point start = MemorySettings::Clock::now();
  std::atomic<std::int64_t> ms{0};

  std::function<MemorySettings::Clock::time_point()> function() {
    return [this] { return start + std::chrono::milliseconds(ms.load()); };
  }
  void advance(std::chrono::milliseconds by) { ms += by.count(); }
};

std::string token(int i) {
  std::string t = "token-" + std::to_string(i);
  t.resize(32, 'x');
  return t;
}

TEST(MemoryStore, AGameIsFoundUntilItsTimeToLiveHasPassed) {
  ManualClock clock;
  MemoryStore store(1, MemorySettings{0, 1000ms, clock.function()});
  ASSERT_EQ(store.put(token(0), "alice", "first"), Status::kOk);
  clock.advance(500ms);
  ASSERT_EQ(store.put(token(1), "bob", "second"), Status::kOk);

  const struct {
    std::chrono::milliseconds at;  // since the first create
    bool first;
    bool second;
  } cases[] = {
      {0ms, true, true},     {999ms, true, true},    {1000ms, false, true},
      {1499ms, false, true}, {1500ms, false, false}, {5000ms, false, false},
  };
  for (const auto& c : cases) {
    clock.ms = c.at.count();
    SCOPED_TRACE(std::to_string(c.at.count()) + " ms");
    EXPECT_EQ(store.get(token(0)).status == Status::kOk, c.first);
    EXPECT_EQ(store.get(token(1)).status == Status::kOk, c.second);
  }
  const auto found = [&] {
    clock.ms = 1200;
    return store.get(token(1));
  }();
  ASSERT_EQ(found.status, Status::kOk);
  EXPECT_EQ(found.game.token, token(1));
  EXPECT_EQ(found.game.username, "bob");
  EXPECT_EQ(found.game.gamename, "second");
}

TEST(MemoryStore, ExpiredGenerationsGoWholeAndGiveTheirMemoryBack) {
  ManualClock clock;
  MemoryStore store(1, MemorySettings{0, 8000ms, clock.function()});
  const std::string names(200, 'n');
  int made = 0;
  // Games spread over the whole time to live, so over every generation.
  for (int step = 0; step < 16; ++step) {
    for (int i = 0; i < 500; ++i) ASSERT_EQ(store.put(token(made++), names, names), Status::kOk);
    clock.advance(500ms);
  }
  const std::size_t full = store.bytesAllocated();
  EXPECT_GE(store.generations(), MemoryStore::kSlicesPerTtl);
  EXPECT_LE(store.generations(), MemoryStore::kMaxGenerations);
  // The games of the first seconds are past their time: the generations that
  // hold only those go.
  clock.advance(3s);
  store.expire();
  EXPECT_LT(store.size(), static_cast<std::size_t>(made));
  EXPECT_GT(store.gamesExpired(), 0u);
  EXPECT_EQ(store.get(token(0)).status, Status::kNotFound);
  EXPECT_EQ(store.get(token(made - 1)).status, Status::kOk);

  clock.advance(20s);
  store.expire();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.gamesExpired(), static_cast<std::uint64_t>(made));
  EXPECT_EQ(store.gamesDropped(), 0u);
  EXPECT_EQ(store.bytesUsed(), 0u);
  EXPECT_LT(store.bytesAllocated(), full / 10) << "the memory stayed with the store";
  // And it takes games again.
  ASSERT_EQ(store.put(token(0), "again", ""), Status::kOk);
  EXPECT_EQ(store.get(token(0)).game.username, "again");
}

TEST(MemoryStore, AFullBudgetForgetsTheOldestGamesAndTakesTheNew) {
  int dropReports = 0;
  constexpr std::size_t kBudget = 1 << 20;
  MemoryStore store(1, kBudget, [&] { ++dropReports; });
  const std::string names(1000, 'n');
  constexpr int kGames = 5000;  // about five budgets' worth
  for (int i = 0; i < kGames; ++i) {
    ASSERT_EQ(store.put(token(i), names, names), Status::kOk) << i;
    ASSERT_LE(store.bytesUsed(), kBudget) << i;
  }
  EXPECT_EQ(dropReports, 1) << "the first drop is reported once";
  EXPECT_GT(store.gamesDropped(), 0u);
  EXPECT_EQ(store.gamesDropped() + store.size(), static_cast<std::size_t>(kGames));
  // The newest games are all there; the oldest have gone.
  for (int i = kGames - 100; i < kGames; ++i) EXPECT_EQ(store.get(token(i)).status, Status::kOk);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(store.get(token(i)).status, Status::kNotFound);
  // Most of the budget stays in use: a generation is a small share of it.
  EXPECT_GE(store.bytesUsed(), kBudget / 2);
  EXPECT_LT(store.bytesAllocated(), 2 * kBudget);
}

TEST(MemoryStore, AGameLargerThanTheWholeBudgetIsRefused) {
  MemoryStore store(1, 1024);
  EXPECT_EQ(store.put("t", std::string(4096, 'x'), ""), Status::kUnavailable);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.bytesUsed(), 0u);
  // One that takes all of it, less one byte, forgets everything else.
  ASSERT_EQ(store.put("small", "", ""), Status::kOk);
  EXPECT_EQ(store.put("u", std::string(1024 - 2 - MemoryStore::kBytesPerGame, 'x'), ""),
            Status::kOk);
  EXPECT_EQ(store.get("small").status, Status::kNotFound);
  EXPECT_EQ(store.get("u").status, Status::kOk);
}

TEST(MemoryStore, WithoutBudgetOrTimeToLiveEveryGameIsKept) {
  MemoryStore store(1);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(store.put(std::to_string(i), std::string(1000, 'u'), "g"), Status::kOk);
  }
  EXPECT_EQ(store.size(), 1000u);
  EXPECT_EQ(store.generations(), 1u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(store.get(std::to_string(i)).status, Status::kOk);
}

TEST(MemoryStore, ATokenThatALiveGameHoldsIsTakenInEveryGeneration) {
  ManualClock clock;
  MemoryStore store(1, MemorySettings{0, 8000ms, clock.function()});
  ASSERT_EQ(store.put("dup", "first", ""), Status::kOk);
  for (int step = 0; step < 6; ++step) {
    clock.advance(1000ms);  // a generation further each time
    EXPECT_EQ(store.put("dup", "later", ""), Status::kTaken) << step;
    ASSERT_EQ(store.put(token(step), "", ""), Status::kOk);
  }
  EXPECT_EQ(store.get("dup").game.username, "first");
  // Once it has gone, the token is free again.
  clock.advance(20s);
  store.expire();
  EXPECT_EQ(store.put("dup", "new", ""), Status::kOk);
  EXPECT_EQ(store.get("dup").game.username, "new");
}

TEST(MemoryStore, ALookupKeepsWhatItReadWhileItsGenerationGoes) {
  ManualClock clock;
  MemoryStore store(1, MemorySettings{0, 1000ms, clock.function()});
  const std::string longName(100000, 'L');
  ASSERT_EQ(store.put("long", longName, "g"), Status::kOk);
  ASSERT_EQ(store.put("short", "s", "g"), Status::kOk);

  // A long record comes with an owner that outlives the generation.
  registry::Lookup longLookup = store.get("long");
  ASSERT_EQ(longLookup.status, Status::kOk);
  ASSERT_NE(longLookup.game.owner, nullptr);
  registry::StoredGame kept = std::move(longLookup.game);
  kept.pin = {};  // a reply written later holds only the owner

  // A short one holds a pin: a clear waits for it.
  registry::Lookup shortLookup = store.get("short");
  ASSERT_EQ(shortLookup.status, Status::kOk);
  clock.advance(10s);
  std::thread expiry([&] { store.expire(); });
  EXPECT_EQ(shortLookup.game.username, "s");
  EXPECT_EQ(shortLookup.game.gamename, "g");
  shortLookup = {};
  expiry.join();

  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(kept.username, longName);
  EXPECT_EQ(kept.gamename, "g");
}

// The counts hold the threads' grants: the exact bytes of the games stored,
// plus at most one unspent grant per thread; a refused create costs nothing.
TEST(MemoryStore, CountsHoldTheGamesPlusAtMostAGrantPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  MemoryStore store(3);
  std::vector<std::size_t> exact(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string tok = token(t * 1000000 + i);
        const std::string names(static_cast<std::size_t>(i % 97), 'n');
        ASSERT_EQ(store.put(tok, names, "g"), Status::kOk);
        exact[t] += tok.size() + names.size() + 1 + MemoryStore::kBytesPerGame;
        // The same token again: refused, and its bytes go back to the grant.
        ASSERT_EQ(store.put(tok, "again", ""), Status::kTaken);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t games = 0;
  for (const std::size_t bytes : exact) games += bytes;
  EXPECT_GE(store.bytesUsed(), games);
  EXPECT_LE(store.bytesUsed(), games + kThreads * MemoryStore::kGrantBytes);
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// A thread's grant is given back when it takes the next one, so the games of
// a thread that goes from generation to generation, and from store to store,
// are still counted to within one grant.
TEST(MemoryStore, AGrantLeftInAnOlderGenerationIsGivenBackOrGoesWithIt) {
  ManualClock clock;
  MemorySettings settings{std::size_t{1} << 24, 8000ms, clock.function()};
  std::vector<std::unique_ptr<MemoryStore>> stores;
  for (int s = 0; s < 6; ++s) stores.push_back(std::make_unique<MemoryStore>(s, settings));
  std::vector<std::size_t> exact(stores.size(), 0);
  for (int i = 0; i < 4000; ++i) {
    const std::size_t s = static_cast<std::size_t>(i) % stores.size();
    const std::string tok = token(i);
    ASSERT_EQ(stores[s]->put(tok, "player", "game"), Status::kOk);
    exact[s] += tok.size() + 10 + MemoryStore::kBytesPerGame;
    if (i % 500 == 499) clock.advance(1000ms);  // a generation further
  }
  for (std::size_t s = 0; s < stores.size(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_GE(stores[s]->generations(), 8u);
    EXPECT_GE(stores[s]->bytesUsed(), exact[s]);
    EXPECT_LT(stores[s]->bytesUsed(), exact[s] + MemoryStore::kGrantBytes);
  }
  // Once the games have expired, so have the grants.
  clock.advance(20s);
  for (auto& store : stores) {
    store->expire();
    EXPECT_EQ(store->bytesUsed(), 0u);
    EXPECT_EQ(store->size(), 0u);
  }
}

// More threads than a store keeps grants for, one after the other: those
// without one count every game exactly, and give back a refused one's bytes.
TEST(MemoryStore, ThreadsBeyondTheGrantsCountEachGameExactly) {
  MemoryStore store(5, std::size_t{1} << 26);
  constexpr int kThreads = 3 * 64;
  std::size_t exact = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string tok = token(t * 1000 + i);
        ASSERT_EQ(store.put(tok, "u", "g"), Status::kOk);
        ASSERT_EQ(store.put(tok, "again", "g"), Status::kTaken);
        exact += tok.size() + 2 + MemoryStore::kBytesPerGame;
      }
    }).join();
  }
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kThreads * 20));
  EXPECT_GE(store.bytesUsed(), exact);
  EXPECT_LE(store.bytesUsed(), exact + 64 * MemoryStore::kGrantBytes);
}

// Creates and joins from several threads while the clock runs through many
// generations: a game just stored is always found, and no expired one is.
TEST(MemoryStore, GenerationsComeAndGoUnderConcurrentCreatesAndJoins) {
  ManualClock clock;
  MemoryStore store(7, MemorySettings{1 << 22, 60s, clock.function()});
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string names(t * 40, 'n');
      for (int i = 0; i < 20000 && !failed; ++i) {
        const std::string tok = token(t * 1000000 + i);
        if (store.put(tok, names, "g") != Status::kOk) failed = true;
        {
          // Let go before the expiry below: a lookup pins its generation,
          // which the expiry may be about to clear.
          const registry::Lookup found = store.get(tok);
          // Forgotten for room in between is possible, an other game's record is not.
          if (found.status == Status::kOk &&
              (found.game.token != tok || found.game.username != names))
            failed = true;
        }
        if (t == 0 && i % 50 == 0) clock.advance(1s);
        if (t == 1 && i % 100 == 0) store.expire();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  EXPECT_LE(store.bytesUsed(), std::size_t{1} << 22);
  EXPECT_LE(store.generations(), MemoryStore::kMaxGenerations);
  EXPECT_GT(store.gamesExpired(), 0u);
}

}  // namespace
