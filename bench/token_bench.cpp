#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "randomstring.h"
#include "registry/game_table.h"

namespace {

void BM_RandomString32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(randomString(32));
}
BENCHMARK(BM_RandomString32)->ThreadRange(1, 8);

/// A registry of `count` games with fresh tokens, and those tokens.
struct Filled {
  registry::GameTable registry;
  std::vector<std::string> tokens;

  explicit Filled(std::size_t count) {
    tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      tokens.push_back(randomString(32));
      registry.add(tokens.back(), "player" + std::to_string(i), "game " + std::to_string(i));
    }
  }
};

/// One filled registry per size, shared by every thread of a run.
Filled& filled(std::size_t count) {
  static std::vector<std::unique_ptr<Filled>> made;
  for (auto& f : made) {
    if (f->tokens.size() == count) return *f;
  }
  made.push_back(std::make_unique<Filled>(count));
  return *made.back();
}

void BM_RegistryFindHit(benchmark::State& state) {
  static Filled* f = nullptr;
  if (state.thread_index() == 0) f = &filled(static_cast<std::size_t>(state.range(0)));
  // Threads start their loops together, after thread 0 has set `f`.
  std::string_view username, gamename;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string& token = f->tokens[i++ % f->tokens.size()];
    benchmark::DoNotOptimize(f->registry.find(token, username, gamename));
  }
}
BENCHMARK(BM_RegistryFindHit)->Arg(1)->Arg(1000)->Arg(1000000)->Threads(1)->Threads(8);

void BM_RegistryFindMiss(benchmark::State& state) {
  Filled& f = filled(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> absent;
  for (int i = 0; i < 1024; ++i) absent.push_back(randomString(32));
  std::string_view username, gamename;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.registry.find(absent[i++ % absent.size()], username, gamename));
  }
}
BENCHMARK(BM_RegistryFindMiss)->Arg(1)->Arg(1000)->Arg(1000000);

void BM_RegistryAdd(benchmark::State& state) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 4096; ++i) tokens.push_back(randomString(32));
  auto registry = std::make_unique<registry::GameTable>();
  std::size_t i = 0;
  for (auto _ : state) {
    registry->add(tokens[i++ % tokens.size()], "player", "a game");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryAdd);

}  // namespace
