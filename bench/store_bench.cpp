// The in-memory store's create against its lookup, with a million games
// stored: what a create costs beyond a join's lookup, and what the hint that
// an add follows (willAdd, as the create endpoint gives it before it reads
// the body) takes off it.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "randomstring.h"
#include "registry/memory_store.h"

namespace {

constexpr std::size_t kStored = 1000000;
/// How many creates ahead the hint is given: about the time a create takes
/// to read its body and write its record.
constexpr std::size_t kHintAhead = 4;

/// The n-th token of the creates: 32 letters, never one of the stored.
std::string freshToken(std::size_t n) {
  std::string token(32, 'A');
  for (std::size_t i = 0; i < token.size() && n != 0; ++i, n /= 26) {
    token[i] = static_cast<char>('A' + n % 26);
  }
  return token;
}

/// A store of kStored games and their tokens, and the count of creates.
struct Filled {
  registry::MemoryStore store{7};
  std::vector<std::string> tokens;
  std::size_t created = 0;

  Filled() {
    tokens.reserve(kStored);
    for (std::size_t i = 0; i < kStored; ++i) {
      tokens.push_back(randomString(32));  // lower-case letters in it: never a fresh one
      tokens.back()[0] = 'a';
      store.put(tokens.back(), "player12", "a game 1");
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_StoreFind(benchmark::State& state) {
  Filled& f = filled();
  std::size_t i = 0;
  for (auto _ : state) {
    // Every 7919th token: spread over the whole table, as joins are.
    const registry::Lookup found = f.store.get(f.tokens[(i += 7919) % f.tokens.size()]);
    benchmark::DoNotOptimize(found.status);
  }
}
BENCHMARK(BM_StoreFind);

/// The tokens of the next creates, made before they are timed.
std::vector<std::string> nextTokens(const Filled& f, std::size_t count) {
  std::vector<std::string> tokens;
  tokens.reserve(count);
  for (std::size_t i = 0; i < count; ++i) tokens.push_back(freshToken(f.created + i));
  return tokens;
}

void BM_StoreCreate(benchmark::State& state) {
  Filled& f = filled();
  const std::vector<std::string> tokens = nextTokens(f, 1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store.put(tokens[i++], "player12", "a game 1"));
  }
  f.created += i;
}
BENCHMARK(BM_StoreCreate)->Iterations(1 << 19);

void BM_StoreCreateHinted(benchmark::State& state) {
  Filled& f = filled();
  const std::vector<std::string> tokens = nextTokens(f, (1 << 20) + kHintAhead);
  for (std::size_t k = 0; k < kHintAhead; ++k) f.store.willAdd(tokens[k]);
  std::size_t i = 0;
  for (auto _ : state) {
    f.store.willAdd(tokens[i + kHintAhead]);
    benchmark::DoNotOptimize(f.store.put(tokens[i++], "player12", "a game 1"));
  }
  f.created += i;
}
BENCHMARK(BM_StoreCreateHinted)->Iterations(1 << 19);

void BM_TokenDraw(benchmark::State& state) {
  std::string token(32, '\0');
  for (auto _ : state) {
    fillRandomLetters(token.data(), token.size());
    benchmark::DoNotOptimize(token.data());
  }
}
BENCHMARK(BM_TokenDraw);

}  // namespace
