// The single-server Redis store against real redis-server processes, over
// plain TCP and over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/redis_store.h"
#include "registry/redis_tls.h"
#include "support/event_loops.h"
#include "support/redis_server.h"
#include "support/store_load.h"

namespace {

using namespace std::chrono_literals;
using registry::Lookup;
using registry::RedisStore;
using registry::Status;
using testing_support::EventLoops;
using testing_support::KnownGame;
using testing_support::RedisServer;
using testing_support::RedisTls;
using testing_support::StoreLoad;
using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

/// A short timeout keeps the fault tests short; every wait is bounded by it.
constexpr auto kTimeout = 500ms;
/// What a call may take beyond the timeout on a busy machine.
constexpr auto kSlack = 400ms;

// A URL that does not parse fails the test without ending it: the caller goes on with a default
// RedisUrl, so the failures after it stem from this first one.
registry::RedisUrl urlOf(const std::string& text) {
  std::string error;
  auto url = registry::parseRedisUrl(text, error);
  EXPECT_TRUE(url) << text << ": " << error;
  return url.value_or(registry::RedisUrl{});
}

std::unique_ptr<RedisStore> storeAt(const std::string& url,
                                    std::chrono::milliseconds timeout = kTimeout,
                                    TlsContext tls = nullptr) {
  registry::RemoteStoreOptions options{timeout, {}};
  options.tls = std::move(tls);
  return std::make_unique<RedisStore>(urlOf(url), std::move(options));
}

/// A way to the server: plain TCP, or TLS with a client certificate the
/// server asks for. Every behaviour of the store holds over both.
struct Transport {
  std::string name;
  std::optional<RedisTls> tls;  // the server's
  TlsContext context;           // the store's
};

// Built on the first call and kept for the whole binary. The TLS entry has to stay last: the probe
// test takes it with back() and dereferences its `tls`, which is empty for plain TCP.
const std::vector<Transport>& transports() {
  const RedisTls& tls = testing_support::sharedRedisTls();
  static const std::vector<Transport> all = {{"plain TCP", std::nullopt, nullptr},
                                             {"TLS", tls, tls.clientContext()}};
  return all;
}

// Runs the add on loop 0 and waits for its result, so a test can write its steps in order. The
// lambda's captures by reference hold because run returns only once it has the Status.
Status add(EventLoops& loops, registry::Store& store, const std::string& token,
           const std::string& json) {
  return loops.run<Status>(0, [&] { return store.add(token, "", "", json); });
}

/// The lookup's status and, when found, its bytes.
std::pair<Status, std::string> find(EventLoops& loops, registry::Store& store,
                                    const std::string& token) {
  // The bytes are copied into a string that the returned pair owns, so they outlast `lookup`. For
  // any status other than kOk the tests expect them to be empty, or look at the status alone.
  const Lookup lookup = loops.run<Lookup>(0, [&] { return store.find(token); });
  return {lookup.status, std::string(lookup.game.json)};
}

void storesOnceAndFindsTheBytesItStored(const Transport& transport);

TEST(RedisStore, StoresOnceAndFindsTheBytesItStored) {
  for (const Transport& transport : transports()) {
    // The same function body runs for each transport, so without the trace a failure would not
    // tell which of the two it came from.
    SCOPED_TRACE(transport.name);
    storesOnceAndFindsTheBytesItStored(transport);
  }
}

void storesOnceAndFindsTheBytesItStored(const Transport& transport) {
  // A new server for each transport: the first step expects kOk for a token that a server kept
  // from the pass before would report as kTaken.
  RedisServer server({.tls = transport.tls});
  auto store = storeAt(server.url(), kTimeout, transport.context);
  EventLoops loops(1);
  // A record larger than a read or a write, and one with every byte a
  // protocol could trip on.
  const std::string big = "{\"token\":\"big\",\"x\":\"" + std::string(3 << 20, 'x') + "\"}";
  // The length is given because a string made from the literal alone would end at the NUL and be
  // just "a". The five bytes are a, NUL, b, CR and LF.
  const std::string nul("a\0b\r\n", 5);
  // In a raw literal the escapes stay as text: the key carries a real NUL and CRLF, while its
  // record spells them as JSON escapes, with a Redis null reply spelled out inside a value.
  const std::string nulRecord = R"({"token":"a\u0000b\r\n","x":"$-1\r\n"})";
  const std::string longToken(100000, 'T');
  // 100,012 bytes: 10 before the token, 100,000 of token and 2 after it. Here the key is as much
  // of a burden as the value.
  const std::string longRecord = "{\"token\":\"" + longToken + "\"}";
  // The order of the rows matters, as each one builds on what the rows before it stored. The add
  // of {"other":1} must give kTaken, and the find after it must still return the first record. The
  // token in lower case and the one a letter short must not be found, so keys match whole and by
  // case.
  const struct {
    std::string token;
    std::string json;  // "" for a find
    Status status;
    std::string found;
  } steps[] = {
      {"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq", R"({"token":"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq"})",
       Status::kOk, ""},
      {"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq", "", Status::kOk,
       R"({"token":"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq"})"},
      {"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq", R"({"other":1})", Status::kTaken, ""},
      {"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq", "", Status::kOk,
       R"({"token":"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq"})"},
      {"hqdvbkzxowmplxtaergyinfucjsbvekq", "", Status::kNotFound, ""},
      {"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEk", "", Status::kNotFound, ""},
      {"", "", Status::kNotFound, ""},
      {nul, "", Status::kNotFound, ""},
      {nul, nulRecord, Status::kOk, ""},
      {nul, "", Status::kOk, nulRecord},
      {"big", big, Status::kOk, ""},
      {"big", "", Status::kOk, big},
      {longToken, longRecord, Status::kOk, ""},
      {longToken, "", Status::kOk, longRecord},
  };
  for (const auto& step : steps) {
    // Keeps the 100,000-byte token out of the failure messages.
    const std::string shown = step.token.substr(0, 40);
    if (!step.json.empty()) {
      EXPECT_EQ(add(loops, *store, step.token, step.json), step.status) << "add " << shown;
    } else {
      const auto [status, found] = find(loops, *store, step.token);
      EXPECT_EQ(status, step.status) << "find " << shown;
      EXPECT_EQ(found.size(), step.found.size()) << "find " << shown;
      // Compared as a bool because EXPECT_EQ would print both strings on a mismatch, over 3 MB
      // each for the big record. The sizes checked before it give the first hint instead.
      EXPECT_TRUE(found == step.found) << "find " << shown;
    }
  }
  // What is no record of the game under its key is no game.
  for (const std::string value : {"", "hello", "{", "}", "[]", "null", "{\"a\":1} ",
                                  R"({"token":"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq"})",
                                  R"({"token":"foreign)", R"({"token":["foreign"]})"}) {
    // SET replaces the value of the round before, so nothing needs deleting in between. The key
    // exists each time, which is why the answer must be kUnavailable and not kNotFound; a
    // well-formed record naming another token counts as foreign too.
    server.cli({"SET", "tavlora:game:foreign", value});
    EXPECT_EQ(find(loops, *store, "foreign").first, Status::kUnavailable) << value;
  }
  // LPUSH on a key that holds a string is an error in Redis, so the last value has to go before a
  // list can take its place.
  server.cli({"DEL", "tavlora:game:foreign"});
  server.cli({"LPUSH", "tavlora:game:foreign", "{}"});
  EXPECT_EQ(find(loops, *store, "foreign").first, Status::kUnavailable) << "a list";
  // Finding and adding differ here: the list cannot be read as a game, yet its key exists, so the
  // token is taken and the list is not overwritten.
  EXPECT_EQ(add(loops, *store, "foreign", "{}"), Status::kTaken) << "a list";

  // The key and the value, where an operator's redis-cli finds them.
  EXPECT_EQ(server.cli({"GET", "tavlora:game:hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq"}),
            R"({"token":"hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq"})");
  // Redis answers -1 for a key without an expiry and -2 for a missing key, so this shows that the
  // game is there and stays.
  EXPECT_EQ(server.cli({"TTL", "tavlora:game:hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq"}), "-1");
}

TEST(RedisStore, AuthenticatesAndSelectsTheDatabaseTheUrlNames) {
  RedisServer server({.settings = {"--user", "ann", "on", ">p@ss:w/rd", "~*", "&*", "+@all"},
                      .password = "default-secret"});
  const std::string at = "@127.0.0.1:" + std::to_string(server.port());
  // A URL without a path means database 0. The password of ann is given once percent-encoded,
  // where %40, %3A and %2F stand for @, : and /, and once raw, where the host must start after the
  // last @ and the slash inside the password must not be read as the path.
  const struct {
    std::string url;
    std::string db;  // where the game must land; "" when the store cannot log in
    std::string causeMentions;
  } cases[] = {
      {"redis://:default-secret" + at, "0", ""},
      {"redis://:default-secret" + at + "/5", "5", ""},
      {"redis://ann:p%40ss%3Aw%2Frd" + at + "/2", "2", ""},
      {"redis://ann:p@ss:w/rd" + at + "/3", "3", ""},
      {"redis://ann:wrong" + at, "", "WRONGPASS"},
      {"redis://:wrong" + at, "", "WRONGPASS"},
      {"redis://127.0.0.1:" + std::to_string(server.port()), "", "NOAUTH"},
      {"redis://:default-secret" + at + "/99", "", "DB index is out of range"},
  };
  EventLoops loops(1);
  for (const auto& c : cases) {
    // A new store for each case, so each one logs in and selects its database from its own URL.
    auto store = storeAt(c.url);
    const KnownGame game = testing_support::makeGame();
    const Status added = add(loops, *store, game.token, game.json);
    // The add's status says only kUnavailable; the probe brings the server's own words, which tell
    // a wrong password from a missing one or a bad index. It is called directly on the test's
    // thread, not through a loop.
    const std::string cause = store->probe().cause;
    if (!c.db.empty()) {
      EXPECT_EQ(cause, "") << c.url;
      EXPECT_EQ(added, Status::kOk) << c.url;
      EXPECT_EQ(find(loops, *store, game.token).second, game.json) << c.url;
      // Reading back through the same store would succeed in whichever database it had selected;
      // redis-cli with -n shows that the game is in the one the URL names.
      EXPECT_EQ(server.cli({"-n", c.db, "GET", "tavlora:game:" + game.token}), game.json) << c.url;
    } else {
      EXPECT_NE(cause.find(c.causeMentions), std::string::npos) << c.url << ": " << cause;
      EXPECT_EQ(added, Status::kUnavailable) << c.url;
      EXPECT_EQ(find(loops, *store, game.token).first, Status::kUnavailable) << c.url;
    }
    // The name must be fit to print, so it may hold no password. The two fragments are pieces of
    // the default user's password and of ann's.
    EXPECT_EQ(store->name().find("secret"), std::string::npos) << store->name();
    EXPECT_EQ(store->name().find("p@ss"), std::string::npos) << store->name();
  }
}

TEST(RedisStore, ProbeSaysWhyTheServerDoesNotAnswerWithinTheTimeout) {
  RedisServer paused;
  paused.pause();
  RedisServer stopped;
  const std::string stoppedUrl = stopped.url();
  stopped.stop();
  RedisServer running;
  // Over TLS: the handshake is part of connecting, within the same timeout,
  // and a certificate refused on either side is the configuration's fault.
  const RedisTls& tls = *transports().back().tls;
  const TlsContext trusting = transports().back().context;
  RedisServer tlsPaused({.tls = tls});
  tlsPaused.pause();
  RedisServer tlsRunning({.tls = tls});
  const testing_support::TestAuthority otherAuthority("Another CA");
  // This context trusts only the other authority, so the client side refuses the server's
  // certificate. The next one trusts the right CA but offers no certificate, so there the server
  // side refuses.
  const TlsContext distrusting = RedisTls::signedBy(otherAuthority).clientContext();
  const TlsContext noClientCertificate = [&] {
    std::string error;
    return registry::makeRedisTlsContext({tls.ca, "", ""}, error);
  }();
  const std::string running127 = "rediss://127.0.0.1:" + std::to_string(tlsRunning.port());
  // Only the two certificate rows count as misconfigured; a server that is down, paused or not
  // resolved may come back by itself. A paused process still has its TCP connections accepted by
  // the kernel, so plain TCP fails waiting for a reply and TLS in the handshake, "within 500 ms".
  // Names under .invalid are reserved and never resolve.
  const struct {
    std::string url;
    TlsContext tls;
    std::string causeMentions;  // "" for reachable
    bool misconfigured;
  } cases[] = {
      {running.url(), nullptr, "", false},
      {stoppedUrl, nullptr, "refused", false},
      {paused.url(), nullptr, "no reply", false},
      {"redis://no-such-host.invalid:6379", nullptr, "resolve", false},
      {tlsRunning.url(), trusting, "", false},
      {"rediss://localhost:" + std::to_string(tlsRunning.port()), trusting, "", false},
      {tlsPaused.url(), trusting, "within " + std::to_string(kTimeout.count()) + " ms", false},
      {running127, distrusting, "TLS handshake failed: certificate verify failed", true},
      {running127, noClientCertificate, "certificate required", true},
  };
  for (const auto& c : cases) {
    auto store = storeAt(c.url, kTimeout, c.tls);
    // The clock starts after the store is made, so the bound of 900 ms, 500 of timeout and 400 of
    // slack, covers the probe alone.
    const auto start = std::chrono::steady_clock::now();
    const registry::Probe probe = store->probe();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.causeMentions.empty()) {
      EXPECT_EQ(probe.cause, "") << c.url;
    } else {
      EXPECT_NE(probe.cause.find(c.causeMentions), std::string::npos)
          << c.url << ": " << probe.cause;
    }
    EXPECT_EQ(probe.misconfigured, c.misconfigured) << c.url << ": " << probe.cause;
    EXPECT_LT(took, kTimeout + kSlack) << c.url;
  }
  paused.resume();
  tlsPaused.resume();
}

TEST(RedisStore, PipelinesEachLoopsCallsOnOneConnection) {
  for (const Transport& transport : transports()) {
    SCOPED_TRACE(transport.name);
    RedisServer server({.tls = transport.tls});
    // Far longer than kTimeout, since 20,000 games are pushed through four loops and a call that
    // merely queued for long must not end as unavailable.
    auto store = storeAt(server.url(), 5000ms, transport.context);
    EventLoops loops(4);
    std::vector<KnownGame> games(20000);
    for (auto& game : games) game = testing_support::makeGame();
    EXPECT_EQ(testing_support::addAll(*store, loops, games, 64), std::vector<std::string>{});
    EXPECT_EQ(testing_support::findAll(*store, loops, games, 64), std::vector<std::string>{});
    // Equal only when each game got a key of its own and none was lost.
    EXPECT_EQ(server.cli({"DBSIZE"}), std::to_string(games.size()));
    // One connection per loop, and redis-cli's own.
    const std::string clients = server.cli({"CLIENT", "LIST"});
    // CLIENT LIST prints a line per connection and cli() returns it without the last newline: four
    // newlines and one make 5, for four loops and redis-cli. A connection per call, or a second
    // one for some loop, would raise the count.
    EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n') + 1, 5) << clients;
  }
}

/// Something that happens to the server, and its end.
struct Fault {
  std::string name;
  std::function<void(RedisServer&)> begin;
  std::function<void(RedisServer&)> end;
};

TEST(RedisStore, AnswersUnavailableWhileTheServerIsDownAndLosesNoAcknowledgedGame) {
  // The two faults reach the store differently. A kill breaks the connections and makes the server
  // reload its data from disk; a pause leaves them open and silent, so only the timeout can end a
  // call. The ASSERT in the restart lambda leaves just that lambda, and the test runs on.
  const Fault faults[] = {
      {"killed and started again", [](RedisServer& s) { s.kill(); },
       [](RedisServer& s) { ASSERT_TRUE(s.restart()) << s.log(); }},
      {"paused and resumed", [](RedisServer& s) { s.pause(); }, [](RedisServer& s) { s.resume(); }},
  };
  for (const Transport& transport : transports()) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(transport.name + ", " + fault.name);
      // Every acknowledged write is on disk before its reply.
      RedisServer server(
          {.settings = {"--appendonly", "yes", "--appendfsync", "always"}, .tls = transport.tls});
      auto store = storeAt(server.url(), kTimeout, transport.context);
      EventLoops loops(3);
      // The load, 48 workers on three loops, runs from here until finish(). Declared after the
      // server, store and loops it uses, it is destroyed before them when the ASSERT below returns
      // early.
      StoreLoad load(*store, loops, {.workersPerLoop = 16, .pause = 1ms});
      ASSERT_TRUE(testing_support::waitUntil(20s, [&] { return load.calls() >= 3000; }));

      fault.begin(server);
      // Counted after the fault has begun, so calls answered by the healthy server do not help.
      // The sleep of 1500 ms is three timeouts long, enough for calls that hang to run out and be
      // counted.
      const std::size_t before = load.calls();
      std::this_thread::sleep_for(1500ms);
      EXPECT_GT(load.calls(), before) << "calls must go on answering while the server is away";
      fault.end(server);
      const auto resumed = testing_support::timeToServe(*store, loops, 2s);
      EXPECT_TRUE(resumed) << "no loop served again within 2 s";
      // Keeps the load on the recovered server for a while, so that wrong answers after the return
      // would show in the report too.
      std::this_thread::sleep_for(300ms);
      const testing_support::LoadReport report = load.finish();

      const std::string summary =
          std::to_string(report.calls) + " calls, " + std::to_string(report.unavailable) +
          " unavailable, " + std::to_string(report.stored.size()) + " games stored, slowest " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(report.slowest).count()) +
          " ms";
      EXPECT_EQ(report.wrong, std::vector<std::string>{}) << summary;
      // Without one unavailable answer the fault never touched the load, and the other checks
      // would prove nothing about it.
      EXPECT_GT(report.unavailable, 0u) << summary;
      EXPECT_LT(report.slowest, kTimeout + kSlack) << summary;
      // Only the games in `report.stored` are looked for. An add cut off before its reply may or
      // may not have reached the disk, so it can promise nothing either way.
      EXPECT_EQ(testing_support::findAll(*store, loops, report.stored), std::vector<std::string>{});
      // A store made afresh, as a restarted service makes it, finds them too.
      auto fresh = storeAt(server.url(), kTimeout, transport.context);
      EventLoops freshLoops(2);
      EXPECT_EQ(testing_support::findAll(*fresh, freshLoops, report.stored),
                std::vector<std::string>{});
    }
  }
}

}  // namespace
