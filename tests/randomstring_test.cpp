#include "randomstring.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/// Hands out a fixed list of draws and counts how many were taken.
class ScriptedSource final : public RandomSource {
 public:
  explicit ScriptedSource(std::vector<std::int64_t> draws) : draws_(std::move(draws)) {}

  std::int64_t draw() override {
    if (taken_ >= draws_.size()) {
      ADD_FAILURE() << "more draws taken than scripted";
      return 0;
    }
    return draws_[taken_++];
  }

  std::size_t taken() const { return taken_; }

 private:
  std::vector<std::int64_t> draws_;
  std::size_t taken_ = 0;
};

/// A draw whose 6-bit fields, lowest first, are `indices`; the top bits are `top`.
std::int64_t packed(std::initializer_list<unsigned> indices, std::uint64_t top = 0) {
  std::uint64_t v = top << 60;
  unsigned shift = 0;
  for (unsigned i : indices) {
    v |= std::uint64_t{i} << shift;
    shift += 6;
  }
  return static_cast<std::int64_t>(v);
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct ScriptCase {
  const char* what;
  std::size_t n;
  std::vector<std::int64_t> draws;
  std::string expected;
  std::size_t drawsTaken;
};

TEST(RandomString, MapsScriptedDrawsToLetters) {
  const std::int64_t allA = 0;  // ten index-0 fields: ten 'a'
  const std::vector<ScriptCase> cases = {
      {"no letters still take one draw", 0, {allA}, "", 1},
      {"first index goes to the last position", 3, {packed({0, 1, 2})}, "cba", 1},
      {"letter table ends and case boundary", 4, {packed({25, 26, 51, 27})}, "BZAz", 1},
      {"indices 52..63 are skipped, not wrapped", 3, {packed({52, 0, 63, 1, 60, 2})}, "cba", 1},
      {"eleventh field and top bits never used",
       11,
       {packed({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x7), packed({51})},
       "Zjihgfedcba",
       2},
      {"a draw of only rejected indices yields nothing",
       1,
       {packed({63, 63, 63, 63, 63, 63, 63, 63, 63, 63}), packed({30})},
       "E",
       2},
  };
  for (const ScriptCase& c : cases) {
    ScriptedSource source(c.draws);
    EXPECT_EQ(randomString(c.n, source), c.expected) << c.what;
    EXPECT_EQ(source.taken(), c.drawsTaken) << c.what;
  }
}

TEST(RandomString, TokenOfThirtyTwoTakesFourDrawsAtLeast) {
  // 10 + 10 + 10 + 2 letters; the rest of the fourth draw is dropped.
  ScriptedSource source(std::vector<std::int64_t>(4, packed({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})));
  EXPECT_EQ(randomString(32, source),
            "ba"
            "jihgfedcba"
            "jihgfedcba"
            "jihgfedcba");
  EXPECT_EQ(source.taken(), 4u);
}

TEST(RandomString, KernelSourceGivesLettersEquallyOften) {
  constexpr int kTokens = 20000;
  std::array<int, 128> counts{};
  for (int t = 0; t < kTokens; ++t) {
    const std::string token = randomString(32);
    ASSERT_EQ(token.size(), 32u);
    for (char c : token) {
      ASSERT_TRUE(isAsciiLetter(c)) << static_cast<int>(c);
      ++counts[static_cast<unsigned char>(c)];
    }
  }
  // 12308 expected per letter, standard deviation about 110: a band of 10%
  // is some 11 deviations wide, yet a letter favoured by a skewed mapping
  // (such as taking the index modulo 52) lands far outside it.
  const double expected = kTokens * 32.0 / 52.0;
  for (char c = 'a'; c <= 'z'; ++c) {
    EXPECT_NEAR(counts[static_cast<unsigned char>(c)], expected, expected / 10) << c;
    const char upper = static_cast<char>(c - 'a' + 'A');
    EXPECT_NEAR(counts[static_cast<unsigned char>(upper)], expected, expected / 10) << upper;
  }
}

TEST(RandomString, KernelSourceDrawsAreNonNegativeAndUseAll63Bits) {
  RandomSource& source = src();
  std::uint64_t anyBit = 0;
  std::uint64_t everyBit = ~std::uint64_t{0};
  std::set<std::int64_t> seen;
  // Several times the source's buffer, so refills are crossed.
  for (int i = 0; i < 5000; ++i) {
    const std::int64_t v = source.draw();
    ASSERT_GE(v, 0);
    anyBit |= static_cast<std::uint64_t>(v);
    everyBit &= static_cast<std::uint64_t>(v);
    seen.insert(v);
  }
  EXPECT_EQ(anyBit, std::uint64_t{INT64_MAX});
  EXPECT_EQ(everyBit, 0u);
  EXPECT_EQ(seen.size(), 5000u) << "a refill repeated earlier bytes";
}

TEST(RandomString, ThreadsDrawFromTheirOwnSourcesAndNeverRepeatTokens) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> tokens(kThreads);
  std::vector<const RandomSource*> sources(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sources[t] = &src();
      for (int i = 0; i < kPerThread; ++i) tokens[t].push_back(randomString(32));
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(std::set<const RandomSource*>(sources.begin(), sources.end()).size(),
            static_cast<std::size_t>(kThreads));
  std::set<std::string> all;
  for (const auto& list : tokens) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
