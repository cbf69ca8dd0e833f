#include "registry/memory_store.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using registry::MemoryStore;
using registry::Status;

TEST(MemoryStore, RefusesGamesPastItsBudgetAndKeepsThoseStored) {
  int fullReports = 0;
  // Room for three games with 10-byte names and 32-byte tokens and one without
  // names, not four with names.
  constexpr std::size_t kGame = 32 + 10 + 10 + MemoryStore::kBytesPerGame;
  MemoryStore store(1, 3 * kGame + 32 + MemoryStore::kBytesPerGame, [&] { ++fullReports; });
  const std::string names(10, 'n');
  auto token = [](char c) { return std::string(32, c); };

  for (char c : {'a', 'b', 'c'}) EXPECT_EQ(store.put(token(c), names, names), Status::kOk);
  EXPECT_EQ(store.put(token('d'), names, names), Status::kUnavailable);
  EXPECT_EQ(store.put(token('e'), names, names), Status::kUnavailable);
  // A smaller game still fits in what is left.
  EXPECT_EQ(store.put(token('f'), "", ""), Status::kOk);
  EXPECT_EQ(fullReports, 1) << "the first refusal is reported once";

  EXPECT_EQ(store.size(), 4u);
  EXPECT_LE(store.bytesUsed(), store.maxBytes());
  for (char c : {'a', 'b', 'c', 'f'}) EXPECT_EQ(store.get(token(c)).status, Status::kOk) << c;
  for (char c : {'d', 'e'}) EXPECT_EQ(store.get(token(c)).status, Status::kNotFound) << c;
  const auto found = store.get(token('b'));
  EXPECT_EQ(found.game.username, names);
  EXPECT_EQ(found.game.gamename, names);
}

TEST(MemoryStore, AGameLargerThanTheWholeBudgetIsRefused) {
  MemoryStore store(1, 1024);
  EXPECT_EQ(store.put("t", std::string(4096, 'x'), ""), Status::kUnavailable);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.bytesUsed(), 0u);
}

TEST(MemoryStore, WithoutBudgetEveryGameIsStored) {
  MemoryStore store(1);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(store.put(std::to_string(i), std::string(1000, 'u'), "g"), Status::kOk);
  }
  EXPECT_EQ(store.size(), 1000u);
}

}  // namespace
