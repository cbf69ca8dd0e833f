// Micro-benchmarks of the JSON reader and writer on request- and reply-like texts.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/communications.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"token", "username", "gamename"};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

void read(benchmark::State& state, const std::string& body) {
  std::string token, username, gamename;
  const std::array<std::string*, 3> fields = {&token, &username, &gamename};
  for (auto _ : state) {
    bool ok = json::readStringFields(body, kKeys, fields);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(username.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadCreateBody(benchmark::State& state) {
  read(state, R"({"username":"player one","gamename":"Friday night game"})");
}
BENCHMARK(BM_ReadCreateBody);

void BM_ReadJoinBody(benchmark::State& state) {
  read(state, R"({"token":"abcdefghijklmnopqrstuvwxyzABCDEF","username":"","gamename":""})");
}
BENCHMARK(BM_ReadJoinBody);

void BM_ReadLongAsciiValue(benchmark::State& state) {
  read(state, R"({"username":")" + repeat("player one ", 400) + R"(","gamename":"g"})");
}
BENCHMARK(BM_ReadLongAsciiValue);

void BM_ReadLongUtf8Value(benchmark::State& state) {
  read(state, R"({"username":")" + repeat("Spi\xC3\xA9ler \xE2\x82\xAC\xF0\x9F\x98\x80 ", 300) +
                  R"(","gamename":"g"})");
}
BENCHMARK(BM_ReadLongUtf8Value);

void BM_ReadEscapedValue(benchmark::State& state) {
  read(state, R"({"username":")" + repeat(R"(a\"b\\c\n\u00e9\ud83d\ude00 )", 200) +
                  R"(","gamename":"g"})");
}
BENCHMARK(BM_ReadEscapedValue);

void BM_ReadSkippedNestedMember(benchmark::State& state) {
  read(state, R"({"extra":[)" + repeat(R"({"a":[1,-2.5e3,true,null,"text"],"b":{}},)", 200) +
                  R"(0],"username":"u","gamename":"g"})");
}
BENCHMARK(BM_ReadSkippedNestedMember);

void BM_ReadFoldedNames(benchmark::State& state) {
  read(state, R"({"TOKEN":"t","UserName":"u","GAMENAME":"g","unknown":"x"})");
}
BENCHMARK(BM_ReadFoldedNames);

void BM_ReadInvalidBody(benchmark::State& state) {
  read(state, R"({"username":"player one","gamename":"Friday night game",})");
}
BENCHMARK(BM_ReadInvalidBody);

void write(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteShortName(benchmark::State& state) {
  write(state, "player one");
}
BENCHMARK(BM_WriteShortName);

void BM_WriteLongAscii(benchmark::State& state) {
  write(state, repeat("player one ", 400));
}
BENCHMARK(BM_WriteLongAscii);

void BM_WriteLongUtf8(benchmark::State& state) {
  write(state, repeat("Spi\xC3\xA9ler \xE2\x82\xAC\xF0\x9F\x98\x80 ", 300));
}
BENCHMARK(BM_WriteLongUtf8);

void BM_WriteEscapes(benchmark::State& state) {
  write(state, repeat("<b>&\"\\\n\t\x01 ", 300));
}
BENCHMARK(BM_WriteEscapes);

struct Game {
  std::string Token, Username, Gamename;
};
constexpr std::array<core::JsonField<Game>, 3> jsonFields(std::type_identity<Game>) {
  return {{{"token", &Game::Token}, {"username", &Game::Username}, {"gamename", &Game::Gamename}}};
}

void BM_ToJSONRecord(benchmark::State& state) {
  const Game game{"abcdefghijklmnopqrstuvwxyzABCDEF", "player one", "Friday night game"};
  for (auto _ : state) {
    std::string js = core::ToJSON(game);
    benchmark::DoNotOptimize(js.data());
  }
}
BENCHMARK(BM_ToJSONRecord);

void BM_ToJSONErrorMap(benchmark::State& state) {
  const core::TextMap error{{"state", "json_error"}};
  for (auto _ : state) {
    std::string js = core::ToJSON(error);
    benchmark::DoNotOptimize(js.data());
  }
}
BENCHMARK(BM_ToJSONErrorMap);

}  // namespace
