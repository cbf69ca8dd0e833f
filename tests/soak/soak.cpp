// Load and faults against the whole service, run in this process on a free
// loopback port: many clients create and join games for a bounded time while
// others send one byte at a time, vanish mid-head or mid-body, never read
// their replies, or send oversize and malformed requests. Afterwards every
// game whose create reply a client received must be found with exactly its
// names, every well-formed request must have had a well-formed reply, memory
// must not have grown beyond what the stored games explain, no connection may
// be left open, and the server must still answer and shut down.
//
//   tavlora_soak [--seconds S] [--clients N] [--server-threads N] [--seed N]
//                [--heap-slack-mib M] [--rss-slack-mib M] [--progress]
//
// Exit status 0 when every check holds, 1 otherwise.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cors/cors.h"
#include "endpoints.h"
#include "gamemanagment.h"
#include "host/open_files.h"
#include "host/resources.h"
#include "http/router.h"
#include "http/server.h"
#include "registry/memory_store.h"
#include "soak/client.h"
#include "support/ipv6.h"
#include "support/test_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using soak::after;
using soak::Clock;
using soak::Connection;
using soak::Deadline;
using soak::Reply;

/// Whether this host has IPv6, asked once.
bool hostHasIpv6() {
  static const bool has = testing_support::hostHasIpv6();
  return has;
}

/// How long any one reply may take before the server counts as stuck.
constexpr auto kReplyTimeout = 30s;
/// How long a closing connection may take to show its close.
constexpr auto kCloseTimeout = 5s;

struct Options {
  double seconds = 15;
  unsigned clients = 48;
  unsigned serverThreads = 0;  // 0: one per usable core
  std::uint64_t seed = 0;      // 0: from the clock
  double heapSlackMiB = 4;
  double rssSlackMiB = 32;
  bool progress = false;
};

// ---------------------------------------------------------------------------
// Failures

std::atomic<std::uint64_t> gFailures{0};
std::mutex gNotesMutex;
std::vector<std::string> gNotes;  // the first few failures, for the report

std::string printable(std::string_view bytes, std::size_t max = 160) {
  std::string out;
  for (char c : bytes.substr(0, max)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

void fail(std::string what, std::string_view request = {}) {
  ++gFailures;
  std::lock_guard lock(gNotesMutex);
  if (gNotes.size() < 25) {
    if (!request.empty()) what += "\n      request: " + printable(request);
    gNotes.push_back(std::move(what));
  }
}

// ---------------------------------------------------------------------------
// Names. Every game's names follow from the creating client's number and a
// sequence number, so the expected reply can be rebuilt at any time without
// storing the names. Each name carries a unique prefix and one of a set of
// texts that exercise decoding and escaping.

struct Variant {
  std::string_view request;  // inside the JSON string of the request
  std::string_view reply;    // inside the JSON string of the reply
};

constexpr Variant kVariants[] = {
    {"", ""},
    {"plain", "plain"},
    {R"(\"quoted\")", R"(\"quoted\")"},
    {"<b>&amp;", R"(\u003cb\u003e\u0026amp;)"},
    {"Gr\xc3\xbc\xc3\x9f"
     "e",
     "Gr\xc3\xbc\xc3\x9f"
     "e"},
    {R"(\u00e9t\u00E9)", "\xc3\xa9t\xc3\xa9"},
    {R"(tab\there\nline\r)", R"(tab\there\nline\r)"},
    {R"(nul\u0000\b\f)", R"(nul\u0000\u0008\u000c)"},
    {"50% off", "50% off"},
    {R"(\ud83d\ude00 \udc00)", "\xf0\x9f\x98\x80 \xef\xbf\xbd"},
    {R"(sep\u2028)", R"(sep\u2028)"},
    {R"(\/slash\\)", R"(/slash\\)"},
    {"bad\xff"
     "byte\xc0",
     "bad\xef\xbf\xbd"
     "byte\xef\xbf\xbd"},
    {"del\x7f", "del\x7f"},
};
constexpr std::size_t kVariantCount = std::size(kVariants);

/// A reply past the 2048-byte buffer goes out chunked: some game names are long.
constexpr std::size_t kLongNameBytes = 2500;

bool hasLongName(std::uint32_t seq) {
  return seq % 61 == 7;
}
bool hasNullGameName(std::uint32_t seq) {
  return seq % 17 == 3 && !hasLongName(seq);
}

struct Names {
  std::string requestBody;  // the whole JSON body of the create request
  std::string replyUser;    // escaped as the reply carries it
  std::string replyGame;
};

Names namesFor(unsigned client, std::uint32_t seq) {
  const std::string tag = std::to_string(client) + "." + std::to_string(seq) + " ";
  const Variant& u = kVariants[(seq * 7 + client * 3) % kVariantCount];
  const Variant& g = kVariants[(seq * 11 + client + 5) % kVariantCount];
  Names n;
  const std::string user = "\"c" + tag + std::string(u.request) + "\"";
  n.replyUser = "c" + tag + std::string(u.reply);
  std::string game;
  if (hasLongName(seq)) {
    game = "\"g" + tag + std::string(kLongNameBytes, 'L') + "\"";
    n.replyGame = "g" + tag + std::string(kLongNameBytes, 'L');
  } else if (hasNullGameName(seq)) {
    game = "null";
  } else {
    game = "\"g" + tag + std::string(g.request) + "\"";
    n.replyGame = "g" + tag + std::string(g.reply);
  }
  switch (seq % 6) {
    case 0:
      n.requestBody = "{\"username\":" + user + ",\"gamename\":" + game + "}";
      break;
    case 1:
      n.requestBody = "{\"gamename\":" + game + ",\"username\":" + user + "}";
      break;
    case 2:  // a token of the client's own is replaced; unknown members are skipped
      n.requestBody = "{\"token\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"username\":" + user +
                      ",\"gamename\":" + game + ",\"extra\":[1,{\"username\":\"no\"},null]}";
      break;
    case 3:
      n.requestBody = "{\"USERNAME\":" + user + ",\"gameName\":" + game + "}";
      break;
    case 4:
      n.requestBody = " {\r\n \"username\" : " + user + " ,\t\"gamename\" : " + game + " }\n";
      break;
    default:
      n.requestBody =
          "{\"username\":\"first\",\"username\":" + user + ",\"gamename\":" + game + "}";
      break;
  }
  return n;
}

std::string gameReply(std::string_view token, const Names& n) {
  std::string s = "{\"token\":\"";
  s += token;
  s += "\",\"username\":\"";
  s += n.replyUser;
  s += "\",\"gamename\":\"";
  s += n.replyGame;
  s += "\"}";
  return s;
}

bool isToken(std::string_view t) {
  if (t.size() != kTokenLength) return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Shared state of the clients

/// A game whose create reply a client received.
struct Record {
  std::array<char, kTokenLength> token;
  std::uint32_t seq;
};

/// What one record costs in a client's deque, block overhead included.
constexpr double kRecordBytes = sizeof(Record) + 4;

/// Recently created games, for joins by other clients.
class Pool {
 public:
  struct Entry {
    std::array<char, kTokenLength> token;
    unsigned client;
    std::uint32_t seq;
  };
  void put(const Entry& e) {
    std::lock_guard lock(mutex_);
    entries_[next_++ % entries_.size()] = e;
    if (size_ < entries_.size()) ++size_;
  }
  std::optional<Entry> pick(std::mt19937_64& rng) {
    std::lock_guard lock(mutex_);
    if (size_ == 0) return std::nullopt;
    return entries_[rng() % size_];
  }

 private:
  std::mutex mutex_;
  std::array<Entry, 4096> entries_{};
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

/// What a client did, counted.
enum Counter : std::size_t {
  kConnections,
  kIpv6,
  kRequests,  // well-formed requests whose reply was awaited
  kAnswered,  // of these, answered well-formed and right
  kCreates,
  kJoins,
  kNotFound,
  kJsonErrors,
  kPreflights,
  kNoRoute,
  kContinues,
  kPipelined,
  kChunked,
  kHttp10,
  // Faults injected.
  kSlow,
  kVanishHead,
  kVanishBody,
  kIdle,
  kUnread,
  kUnreadRequests,
  kOversizeLength,
  kOversizeChunked,
  kOversizeHead,
  kMalformed,
  kCounters
};
using Stats = std::array<std::uint64_t, kCounters>;

// ---------------------------------------------------------------------------
// Requests and what their replies must be

enum class Kind { kCreate, kJoin, kNotFound, kJsonError, kPreflight, kNoRoute };

struct Expect {
  Kind kind = Kind::kCreate;
  unsigned client = 0;  // kCreate, kJoin: whose game
  std::uint32_t seq = 0;
  std::string token;  // kJoin
  bool origin = false;
  bool closes = false;  // the server must close after this reply
  int version = 11;
};

struct Framing {
  int version = 11;
  bool origin = false;
  bool close = false;
  bool chunked = false;
  bool expectContinue = false;
};

std::string chunk(std::string_view data, bool upper) {
  char size[32];
  std::snprintf(size, sizeof size, upper ? "%zX" : "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

class Client {
 public:
  Client(unsigned id, unsigned short port, std::uint64_t seed, Pool& pool)
      : id_(id), port_(port), rng_(seed), pool_(pool) {}

  void run(Deadline end) {
    while (Clock::now() < end) {
      const unsigned pick = uniform(0, 99);
      if (pick < 55) {
        session();
      } else if (pick < 60) {
        slowClient();
      } else if (pick < 67) {
        vanishMidHead();
      } else if (pick < 74) {
        vanishMidBody();
      } else if (pick < 77) {
        idleClient();
      } else if (pick < 82) {
        neverReads();
      } else if (pick < 85) {
        oversizeByLength();
      } else if (pick < 86) {
        oversizeChunked();
      } else if (pick < 87) {
        oversizeHead();
      } else {
        malformed();
      }
    }
  }

  unsigned id() const { return id_; }
  const std::deque<Record>& records() const { return records_; }
  Stats stats{};

 private:
  unsigned uniform(unsigned lo, unsigned hi) {
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng_);
  }
  bool chance(unsigned percent) { return uniform(0, 99) < percent; }

  std::uint32_t nextSeq(bool allowLong) {
    while (!allowLong && hasLongName(seq_)) ++seq_;
    return seq_++;
  }

  bool open(Connection& c) {
    // A quarter of the connections over IPv6, where the host has it.
    const bool v6 = hostHasIpv6() && chance(25);
    std::string error;
    if (!c.open(port_, v6, after(kReplyTimeout), error)) {
      fail("client " + std::to_string(id_) + ": " + error);
      return false;
    }
    ++stats[kConnections];
    if (v6) ++stats[kIpv6];
    return true;
  }

  std::string http(std::string_view method, std::string_view path, std::string_view body,
                   const Framing& f) {
    std::string r;
    r.reserve(body.size() + 200);
    r += method;
    r += ' ';
    r += path;
    r += f.version == 11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    if (f.version == 11 || chance(50)) r += "Host: 127.0.0.1\r\n";
    if (f.origin) r += "Origin: http://lobby.example\r\n";
    if (chance(60)) r += "Content-Type: application/json\r\n";
    if (f.close) r += "Connection: close\r\n";
    if (f.expectContinue) r += "Expect: 100-continue\r\n";
    if (f.chunked) {
      r += "Transfer-Encoding: chunked\r\n\r\n";
      const bool upper = chance(50);
      std::size_t at = 0;
      while (at < body.size()) {
        const std::size_t n = std::min<std::size_t>(body.size() - at, uniform(1, 64));
        r += chunk(body.substr(at, n), upper);
        at += n;
      }
      r += chance(20) ? "0;ext=1\r\n\r\n" : "0\r\n\r\n";
    } else {
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      r += body;
    }
    return r;
  }

  std::string_view createPath() {
    switch (uniform(0, 9)) {
      case 0:
        return "/tavlora/%63reategame";
      case 1:
        return "/tavlora/creategame?from=soak";
      default:
        return "/tavlora/creategame";
    }
  }

  std::string createRequest(std::uint32_t seq, Framing f) {
    return http("POST", createPath(), namesFor(id_, seq).requestBody, f);
  }

  /// A random well-formed request and what its reply must be.
  std::string makeRequest(Framing f, Expect& e) {
    e = Expect{};
    e.origin = f.origin;
    e.closes = f.close || f.version == 10;
    e.version = f.version;
    const unsigned pick = uniform(0, 99);
    std::optional<Pool::Entry> known;
    if (pick >= 45 && pick < 80) known = pool_.pick(rng_);
    if (pick < 45 || (pick < 80 && !known)) {
      e.kind = Kind::kCreate;
      e.client = id_;
      e.seq = nextSeq(true);
      return createRequest(e.seq, f);
    }
    if (pick < 80) {
      e.kind = Kind::kJoin;
      e.client = known->client;
      e.seq = known->seq;
      e.token.assign(known->token.data(), known->token.size());
      std::string body;
      switch (uniform(0, 3)) {
        case 0:
          body = "{\"token\":\"" + e.token + "\"}";
          break;
        case 1:  // the joining player's names play no part
          body = "{\"username\":\"someone else\",\"token\":\"" + e.token + "\",\"gamename\":null}";
          break;
        case 2:
          body = "{\"Token\":\"" + e.token + "\"}";
          break;
        default:
          body = "{\"to\\u006ben\":\"" + e.token + "\"}\n";
          break;
      }
      return http("POST", "/tavlora/joingame", body, f);
    }
    if (pick < 86) {
      e.kind = Kind::kNotFound;
      static constexpr std::string_view kBodies[] = {
          "{\"token\":\"NoSuchGameNoSuchGameNoSuchGame12\"}",
          "{\"token\":\"\"}",
          "{}",
          "null",
          "{\"tokens\":\"x\"}",
      };
      return http("POST", "/tavlora/joingame",
                  kBodies[uniform(0, static_cast<unsigned>(std::size(kBodies)) - 1)], f);
    }
    if (pick < 92) {
      e.kind = Kind::kJsonError;
      static constexpr std::string_view kBodies[] = {
          "",
          "{",
          "{\"username\":1}",
          "[1]",
          "\xef\xbb\xbf{}",
          "{} {}",
          "{'a':1}",
          "{\"gamename\":true}",
          "{\"a\":01}",
          "\"text\"",
          "{\"a\":\"\x01\"}",
      };
      const std::string_view body =
          kBodies[uniform(0, static_cast<unsigned>(std::size(kBodies)) - 1)];
      return http("POST", chance(50) ? "/tavlora/creategame" : "/tavlora/joingame", body, f);
    }
    if (pick < 97) {
      e.kind = Kind::kPreflight;
      std::string r = std::string("OPTIONS /tavlora/creategame ") +
                      (f.version == 11 ? "HTTP/1.1" : "HTTP/1.0") +
                      "\r\nHost: 127.0.0.1\r\nOrigin: http://lobby.example\r\n"
                      "Access-Control-Request-Method: POST\r\n"
                      "Access-Control-Request-Headers: content-type\r\n";
      if (f.close) r += "Connection: close\r\n";
      return r + "\r\n";
    }
    e.kind = Kind::kNoRoute;
    return http("GET", "/tavlora/nothing", "", f);
  }

  /// Checks a reply against what the request must get; records created games.
  bool check(const Reply& r, const Expect& e, std::string_view request) {
    std::string problem;
    const auto wrong = [&](std::string what) {
      if (problem.empty()) problem = std::move(what);
    };
    if (r.version != e.version) wrong("reply version differs from the request's");
    if (r.header("Date") == nullptr) wrong("no Date header");
    if (r.version == 11 && e.closes) {
      const std::string* c = r.header("Connection");
      if (c == nullptr || *c != "close") wrong("closing HTTP/1.1 reply without Connection: close");
    }
    if (r.version == 11 && r.framing == Reply::Framing::kClose) wrong("HTTP/1.1 reply by close");
    const bool endpoint = e.kind != Kind::kPreflight && e.kind != Kind::kNoRoute;
    if (endpoint) {
      if (r.status != 200 || r.reason != "OK") wrong("status " + std::to_string(r.status));
      const std::string* type = r.header("Content-Type");
      if (type == nullptr || *type != "application/json") wrong("Content-Type not JSON");
      const auto vary = r.values("Vary");
      if (vary.size() != 1 || vary[0] != "Origin") wrong("Vary is not Origin");
      const std::string* allow = r.header("Access-Control-Allow-Origin");
      if (e.origin != (allow != nullptr) || (allow != nullptr && *allow != "*")) {
        wrong("Access-Control-Allow-Origin wrong for the request's origin");
      }
      const bool buffered = r.body.size() <= 2048;
      if (buffered && r.framing != Reply::Framing::kLength) wrong("short reply without length");
      if (!buffered && r.framing == Reply::Framing::kLength) wrong("long reply with a length");
    }
    switch (e.kind) {
      case Kind::kCreate: {
        const Names n = namesFor(e.client, e.seq);
        const std::string_view body = r.body;
        const std::string_view token =
            body.size() > 10 + kTokenLength ? body.substr(10, kTokenLength) : std::string_view{};
        if (!isToken(token)) {
          wrong("create reply without a 32-letter token");
        } else if (body != gameReply(token, n)) {
          wrong("create reply does not carry the names sent");
        } else if (problem.empty()) {
          Record rec{};
          std::memcpy(rec.token.data(), token.data(), kTokenLength);
          rec.seq = e.seq;
          records_.push_back(rec);
          pool_.put({rec.token, id_, e.seq});
          ++stats[kCreates];
        }
        break;
      }
      case Kind::kJoin:
        if (r.body != gameReply(e.token, namesFor(e.client, e.seq))) {
          wrong("join reply is not the stored game");
        }
        ++stats[kJoins];
        break;
      case Kind::kNotFound:
        if (r.body != "{\"state\":\"game_notfound_error\"}") wrong("expected game_notfound_error");
        ++stats[kNotFound];
        break;
      case Kind::kJsonError:
        if (r.body != "{\"state\":\"json_error\"}") wrong("expected json_error");
        ++stats[kJsonErrors];
        break;
      case Kind::kPreflight: {
        const std::string* methods = r.header("Access-Control-Allow-Methods");
        const std::string* headers = r.header("Access-Control-Allow-Headers");
        const std::string* allow = r.header("Access-Control-Allow-Origin");
        if (r.status != 200 || !r.body.empty() || r.framing != Reply::Framing::kLength ||
            methods == nullptr || *methods != "POST" || headers == nullptr ||
            *headers != "Content-Type" || allow == nullptr || *allow != "*" ||
            r.values("Vary").size() != 3) {
          wrong("preflight reply wrong");
        }
        ++stats[kPreflights];
        break;
      }
      case Kind::kNoRoute:
        if (r.status != 404 || r.body != "404 page not found\n") wrong("expected 404");
        ++stats[kNoRoute];
        break;
    }
    if (!problem.empty()) {
      fail("client " + std::to_string(id_) + ": " + problem + "\n      reply: " + printable(r.body),
           request);
      return false;
    }
    ++stats[kAnswered];
    return true;
  }

  bool readAndCheck(Connection& c, const Expect& e, std::string_view request) {
    Reply r;
    std::string error;
    if (!c.read(r, after(kReplyTimeout), error)) {
      fail("client " + std::to_string(id_) + ": no well-formed reply: " + error, request);
      return false;
    }
    return check(r, e, request);
  }

  bool expectClose(Connection& c, std::string_view what) {
    if (c.closedByPeer(after(kCloseTimeout))) return true;
    fail("client " + std::to_string(id_) + ": connection not closed after " + std::string(what));
    return false;
  }

  // A keep-alive client with a mix of creates, joins, errors and preflights;
  // now and then pipelined, chunked, over HTTP/1.0, or waiting for "100 Continue".
  void session() {
    Connection c;
    if (!open(c)) return;
    Framing f;
    f.version = chance(8) ? 10 : 11;
    if (f.version == 10) ++stats[kHttp10];
    const unsigned count = f.version == 10 ? 1 : uniform(1, 24);
    const bool pipelined = f.version == 11 && count > 1 && chance(20);
    const bool halfClose = chance(4);
    if (pipelined) ++stats[kPipelined];
    std::vector<std::pair<std::string, Expect>> batch;
    for (unsigned i = 0; i < count; ++i) {
      const bool last = i + 1 == count;
      f.origin = chance(50);
      f.close = last && f.version == 11 && chance(15);
      f.chunked = f.version == 11 && chance(15);
      if (f.chunked) ++stats[kChunked];
      Expect e;
      std::string request = makeRequest(f, e);
      ++stats[kRequests];
      if (!pipelined && !last && f.version == 11 && !f.chunked && e.kind == Kind::kCreate &&
          chance(4)) {
        if (!continued(c, e)) return;
        continue;
      }
      batch.emplace_back(std::move(request), std::move(e));
      if (pipelined && !last && batch.size() < 8) continue;
      std::string bytes;
      for (const auto& [r, x] : batch) bytes += r;
      if (!c.send(bytes, after(kReplyTimeout))) {
        fail("client " + std::to_string(id_) + ": send failed on an open session", bytes);
        return;
      }
      if (last && halfClose) c.shutdownSend();
      for (const auto& [r, x] : batch) {
        if (!readAndCheck(c, x, r)) return;
      }
      batch.clear();
    }
    if (f.close || f.version == 10 || halfClose) expectClose(c, "a closing reply");
  }

  // A create that announces its body with "Expect: 100-continue" and sends it
  // only after the interim reply.
  bool continued(Connection& c, Expect& e) {
    Framing f;
    f.origin = e.origin;
    f.expectContinue = true;
    const std::string request = createRequest(e.seq, f);
    const std::size_t headEnd = request.find("\r\n\r\n") + 4;
    Reply interim;
    std::string error;
    if (!c.send(std::string_view(request).substr(0, headEnd), after(kReplyTimeout)) ||
        !c.read(interim, after(kReplyTimeout), error) || interim.status != 100) {
      fail("client " + std::to_string(id_) + ": no 100 Continue: " + error, request);
      return false;
    }
    ++stats[kContinues];
    if (!c.send(std::string_view(request).substr(headEnd), after(kReplyTimeout))) {
      fail("client " + std::to_string(id_) + ": body send failed after 100 Continue", request);
      return false;
    }
    return readAndCheck(c, e, request);
  }

  // One create sent a byte at a time.
  void slowClient() {
    Connection c;
    if (!open(c)) return;
    ++stats[kSlow];
    Framing f;
    f.origin = chance(50);
    f.chunked = chance(20);
    Expect e;
    e.kind = Kind::kCreate;
    e.client = id_;
    e.seq = nextSeq(false);
    e.origin = f.origin;
    const std::string request = createRequest(e.seq, f);
    ++stats[kRequests];
    for (char byte : request) {
      if (!c.send(std::string_view(&byte, 1), after(kReplyTimeout))) {
        fail("client " + std::to_string(id_) + ": slow send failed", request);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 1500)));
    }
    readAndCheck(c, e, request);
  }

  void vanish(Connection& c) {
    if (chance(50)) {
      c.reset();
    } else {
      c.close();
    }
  }

  void vanishMidHead() {
    Connection c;
    if (!open(c)) return;
    ++stats[kVanishHead];
    Framing f;
    f.origin = chance(50);
    const std::string request = createRequest(nextSeq(true), f);
    const std::size_t headEnd = request.find("\r\n\r\n") + 3;
    c.send(std::string_view(request).substr(0, uniform(1, static_cast<unsigned>(headEnd))),
           after(1s));
    if (chance(30)) std::this_thread::sleep_for(std::chrono::milliseconds(uniform(1, 50)));
    vanish(c);
  }

  void vanishMidBody() {
    Connection c;
    if (!open(c)) return;
    ++stats[kVanishBody];
    Framing f;
    f.chunked = chance(40);
    const std::string request = createRequest(nextSeq(true), f);
    const std::size_t bodyStart = request.find("\r\n\r\n") + 4;
    const auto cut = uniform(static_cast<unsigned>(bodyStart) + (f.chunked ? 0 : 1),
                             static_cast<unsigned>(request.size()) - (f.chunked ? 5 : 1));
    c.send(std::string_view(request).substr(0, cut), after(1s));
    if (chance(30)) std::this_thread::sleep_for(std::chrono::milliseconds(uniform(1, 50)));
    vanish(c);
  }

  void idleClient() {
    Connection c;
    if (!open(c)) return;
    ++stats[kIdle];
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(10, 300)));
    vanish(c);
  }

  // Many pipelined creates whose replies are never read.
  void neverReads() {
    Connection c;
    if (!open(c)) return;
    ++stats[kUnread];
    const unsigned count = uniform(1, 200);
    std::string bytes;
    Framing f;
    for (unsigned i = 0; i < count; ++i) bytes += createRequest(nextSeq(true), f);
    stats[kUnreadRequests] += count;
    c.send(bytes, after(std::chrono::milliseconds(uniform(50, 500))));
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 300)));
    vanish(c);
  }

  // A refused request: the status, "Connection: close", and then the close.
  void expectRefusal(Connection& c, int status, std::string_view request) {
    Reply r;
    std::string error;
    if (!c.read(r, after(kReplyTimeout), error)) {
      fail("client " + std::to_string(id_) + ": no well-formed refusal: " + error, request);
      return;
    }
    const std::string* connection = r.header("Connection");
    if (r.status != status ||
        (r.version == 11 && (connection == nullptr || *connection != "close"))) {
      fail("client " + std::to_string(id_) + ": expected " + std::to_string(status) +
               " and close, got " + std::to_string(r.status),
           request);
      return;
    }
    expectClose(c, "status " + std::to_string(status));
  }

  void oversizeByLength() {
    Connection c;
    if (!open(c)) return;
    ++stats[kOversizeLength];
    const std::string head = "POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                             std::to_string(uniform(1048577, 8 << 20)) + "\r\n\r\n";
    c.send(head + std::string(uniform(0, 8192), '{'), after(kReplyTimeout));
    expectRefusal(c, 413, head);
  }

  void oversizeChunked() {
    Connection c;
    if (!open(c)) return;
    ++stats[kOversizeChunked];
    const std::string head =
        "POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece = chunk(std::string(65536, 'x'), false);
    std::string bytes = head;
    for (int i = 0; i < 17; ++i) bytes += piece;  // 64 KiB past the limit, within the drain
    c.send(bytes, after(kReplyTimeout));
    expectRefusal(c, 413, head);
  }

  void oversizeHead() {
    Connection c;
    if (!open(c)) return;
    ++stats[kOversizeHead];
    const std::string request = "POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nX-Pad: " +
                                std::string(1052672 + uniform(0, 4096), 'p') + "\r\n\r\n";
    c.send(request, after(kReplyTimeout));
    expectRefusal(c, 431, request);
  }

  // A request the server cannot read, sometimes after a good one on the same connection.
  void malformed() {
    struct Bad {
      std::string_view request;
      int status;
    };
    static const Bad kBad[] = {
        {"HELLO\r\n\r\n", 400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        {"POST /tavlora/creategame HTTP/1.1\nHost: a\n\n", 400},
        {std::string_view("POST /tavlora/creategame HTTP/1.1\r\nHost: a\0b\r\n\r\n", 48), 400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nContent-Length: 2x\r\n\r\n{}", 400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
         "Content-Length: 3\r\n\r\n{}",
         400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1000000000000000002\r\n{}\r\n0\r\n\r\n",
         400},
        {"POST /tavlora/joingame HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}XX0\r\n\r\n",
         400},
        {"POST /tavlora/creategame HTTP/1.1\r\n\r\n", 400},
        {"GET /tavlora/%zzjoingame HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"GET /tavlora/creategame HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nExpect: later\r\n"
         "Content-Length: 2\r\n\r\n{}",
         417},
    };
    Connection c;
    if (!open(c)) return;
    ++stats[kMalformed];
    if (chance(30)) {
      Framing f;
      Expect e;
      e.kind = Kind::kCreate;
      e.client = id_;
      e.seq = nextSeq(true);
      const std::string request = createRequest(e.seq, f);
      ++stats[kRequests];
      if (!c.send(request, after(kReplyTimeout)) || !readAndCheck(c, e, request)) return;
    }
    const Bad& bad = kBad[uniform(0, static_cast<unsigned>(std::size(kBad)) - 1)];
    c.send(bad.request, after(kReplyTimeout));
    expectRefusal(c, bad.status, bad.request);
  }

  unsigned id_;
  unsigned short port_;
  std::mt19937_64 rng_;
  Pool& pool_;
  std::uint32_t seq_ = 0;
  std::deque<Record> records_;
};

// ---------------------------------------------------------------------------
// Checks after the load

struct Verification {
  std::uint64_t checked = 0, lost = 0, wrong = 0;
};

/// Joins every game some client was told about and compares the reply byte for byte.
Verification verifyGames(const std::vector<std::unique_ptr<Client>>& clients, unsigned short port,
                         unsigned threads) {
  struct Item {
    unsigned client;
    const Record* rec;
  };
  std::vector<Item> items;
  for (const auto& c : clients) {
    for (const Record& r : c->records()) items.push_back({c->id(), &r});
  }
  std::vector<Verification> results(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Verification& v = results[t];
      Connection c;
      constexpr std::size_t kBatch = 64;
      for (std::size_t start = t * kBatch; start < items.size(); start += threads * kBatch) {
        const std::size_t end = std::min(items.size(), start + kBatch);
        std::string error;
        if (!c.isOpen() && !c.open(port, false, after(kReplyTimeout), error)) {
          fail("verify: " + error);
          return;
        }
        std::string bytes;
        for (std::size_t i = start; i < end; ++i) {
          const std::string body =
              "{\"token\":\"" + std::string(items[i].rec->token.data(), kTokenLength) + "\"}";
          bytes += "POST /tavlora/joingame HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        if (!c.send(bytes, after(kReplyTimeout))) {
          fail("verify: send failed");
          return;
        }
        for (std::size_t i = start; i < end; ++i) {
          Reply r;
          if (!c.read(r, after(kReplyTimeout), error)) {
            fail("verify: no well-formed join reply: " + error);
            return;
          }
          const std::string_view token(items[i].rec->token.data(), kTokenLength);
          ++v.checked;
          if (r.status == 200 &&
              r.body == gameReply(token, namesFor(items[i].client, items[i].rec->seq))) {
            continue;
          }
          if (r.body == "{\"state\":\"game_notfound_error\"}") {
            ++v.lost;
            fail("verify: game lost: " + std::string(token));
          } else {
            ++v.wrong;
            fail("verify: game " + std::string(token) + " answered " + printable(r.body));
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  Verification total;
  for (const auto& v : results) {
    total.checked += v.checked;
    total.lost += v.lost;
    total.wrong += v.wrong;
  }
  return total;
}

/// Every loop answers: as many clients at once as the server has threads,
/// twice over, each creating a game and joining it.
bool probe(unsigned short port, unsigned connections) {
  std::atomic<unsigned> ok{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Connection c;
      std::string error;
      if (!c.open(port, hostHasIpv6() && i % 2 == 1, after(10s), error)) return;
      const std::string body = "{\"username\":\"probe\",\"gamename\":\"ok\"}";
      const std::string create =
          "POST /tavlora/creategame HTTP/1.1\r\nHost: a\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      Reply r;
      if (!c.send(create, after(10s)) || !c.read(r, after(10s), error)) return;
      if (r.body.size() < 10 + kTokenLength) return;
      const std::string token = r.body.substr(10, kTokenLength);
      const std::string join = "{\"token\":\"" + token + "\"}";
      if (!c.send("POST /tavlora/joingame HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                      std::to_string(join.size()) + "\r\n\r\n" + join,
                  after(10s)) ||
          !c.read(r, after(10s), error)) {
        return;
      }
      if (r.body == "{\"token\":\"" + token + "\",\"username\":\"probe\",\"gamename\":\"ok\"}")
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  return ok == connections;
}

/// Waits until the process holds no more descriptors than `baseline`: every
/// connection, the server's side included, has been closed.
bool waitForDescriptors(std::size_t baseline, std::size_t& now) {
  const Deadline deadline = after(15s);
  for (;;) {
    now = soak::openDescriptors();
    if (now <= baseline) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

double mib(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--seconds" && hasValue) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--clients" && hasValue) {
      o.clients = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--server-threads" && hasValue) {
      o.serverThreads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--seed" && hasValue) {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--heap-slack-mib" && hasValue) {
      o.heapSlackMiB = std::atof(argv[++i]);
    } else if (a == "--rss-slack-mib" && hasValue) {
      o.rssSlackMiB = std::atof(argv[++i]);
    } else if (a == "--progress") {
      o.progress = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--clients N] [--server-threads N] [--seed N]\n"
                   "          [--heap-slack-mib M] [--rss-slack-mib M] [--progress]\n",
                   argv[0]);
      return false;
    }
  }
  return o.seconds > 0 && o.clients > 0;
}

/// Standard error goes to a file while the server runs, so that its
/// diagnostic lines can be checked afterwards.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  std::vector<std::string> finish() {
    std::vector<std::string> lines;
    if (file_ == nullptr) return lines;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    std::rewind(file_);
    char line[4096];
    while (std::fgets(line, sizeof line, file_) != nullptr) lines.emplace_back(line);
    std::fclose(file_);
    file_ = nullptr;
    return lines;
  }

 private:
  std::FILE* file_;
  int saved_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) return 2;
  if (options.seed == 0) {
    options.seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
  std::signal(SIGPIPE, SIG_IGN);
  host::raiseOpenFileLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The service's own stack: the two routes behind the cross-origin layer.
  http::Router mux;
  addLobbyEndpoints(mux);
  const http::Handler corsHandler = cors::wrap(mux.handler());
  const unsigned serverThreads =
      options.serverThreads != 0 ? options.serverThreads : host::usableCores();
  StderrCapture capture;
  http::ServerOptions serverOptions;
  serverOptions.port = 0;
  serverOptions.overload = testing_support::kServiceOverload;
  serverOptions.threads = serverThreads;
  http::Server server(corsHandler, serverOptions);
  std::string error;
  if (!server.listen(error)) {
    capture.finish();
    std::printf("soak: cannot listen: %s\n", error.c_str());
    return 1;
  }
  const unsigned short port = server.port();
  std::string serveResult;
  std::thread serving([&] { serveResult = server.serve(); });

  std::printf("soak: %.0f s, %u clients, %u server threads, port %u, seed %llu\n", options.seconds,
              options.clients, serverThreads, port, static_cast<unsigned long long>(options.seed));
  if (!probe(port, 2 * serverThreads)) fail("the server does not answer at start");
  std::size_t descriptors = 0;
  const std::size_t baseDescriptors = soak::openDescriptors();
  malloc_trim(0);
  const std::size_t rss0 = soak::residentBytes();

  Pool pool;
  std::vector<std::unique_ptr<Client>> clients;
  std::mt19937_64 seeds(options.seed);
  for (unsigned i = 0; i < options.clients; ++i) {
    clients.push_back(std::make_unique<Client>(i, port, seeds(), pool));
  }
  std::size_t peakRss = 0;
  const auto records = [&] {
    std::size_t n = 0;
    for (const auto& c : clients) n += c->records().size();
    return n;
  };
  // One round of load; afterwards waits for every connection to close.
  const auto round = [&](double seconds, const char* name) {
    const Deadline end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (auto& c : clients) threads.emplace_back([&c, end] { c->run(end); });
    auto nextReport = Clock::now() + 30s;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      peakRss = std::max(peakRss, soak::residentBytes());
      if (options.progress && Clock::now() > nextReport) {
        nextReport += 30s;
        std::printf("  %s: %zu games, rss %.1f MiB, failures %llu\n", name, games().size(),
                    mib(static_cast<double>(soak::residentBytes())),
                    static_cast<unsigned long long>(gFailures.load()));
      }
    }
    for (auto& t : threads) t.join();
    if (!waitForDescriptors(baseDescriptors, descriptors)) {
      fail(std::string(name) + ": " + std::to_string(descriptors - baseDescriptors) +
           " descriptors still open 15 s after the load stopped");
    }
    malloc_trim(0);
  };

  // The first round brings the allocator and the caches to their working size;
  // the second, twice as long, must grow memory only by the games it stores.
  struct Memory {
    double rss, heap, registry, records;
  };
  const auto measure = [&] {
    return Memory{static_cast<double>(soak::residentBytes()),
                  static_cast<double>(soak::heapBytes()),
                  static_cast<double>(games().bytesAllocated()), static_cast<double>(records())};
  };
  round(options.seconds / 3, "warm-up");
  const Memory m1 = measure();
  round(options.seconds - options.seconds / 3, "load");
  const Memory m2 = measure();
  const std::size_t records2 = records();

  Stats stats{};
  for (const auto& c : clients) {
    for (std::size_t i = 0; i < kCounters; ++i) stats[i] += c->stats[i];
  }
  if (stats[kRequests] != stats[kAnswered]) {
    fail(std::to_string(stats[kRequests] - stats[kAnswered]) +
         " well-formed requests without a well-formed, right reply");
  }
  const Verification v = verifyGames(clients, port, std::max(4u, serverThreads));
  if (v.checked != records2) {
    fail("verify: checked " + std::to_string(v.checked) + " of " + std::to_string(records2) +
         " games");
  }
  if (games().size() < records2) fail("the registry holds fewer games than clients were given");
  const bool answering = probe(port, 2 * serverThreads);
  if (!answering) fail("the server does not answer after the load");

  // Shutting down must not hang on any connection or loop.
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(stopMutex);
    if (!stopped.wait_for(lock, 20s, [&] { return done; })) {
      std::printf("soak: FAILED: the server did not shut down within 20 s\n");
      std::_Exit(1);
    }
  });
  server.stop();
  serving.join();
  {
    std::lock_guard lock(stopMutex);
    done = true;
  }
  stopped.notify_one();
  watchdog.join();
  if (!serveResult.empty()) fail("serving ended with: " + serveResult);
  const std::vector<std::string> logLines = capture.finish();
  for (const auto& line : logLines) {
    fail("server diagnostic: " + line.substr(0, line.find('\n')));
  }

  // Memory: during the load round the heap in use may grow by what the round
  // stored (the registry's games and the clients' own records of them) plus a
  // small slack; anything more was kept by a request or connection that has
  // ended. The resident set may grow by that plus a quarter (the allocator's
  // overhead and fragmentation around what it keeps) and a fixed slack.
  const double explained = (m2.registry - m1.registry) + (m2.records - m1.records) * kRecordBytes;
  const double heapGrowth = m2.heap - m1.heap;
  const double rssGrowth = m2.rss - m1.rss;
  const double heapAllowed = explained + options.heapSlackMiB * 1024 * 1024;
  const double rssAllowed = explained * 1.25 + options.rssSlackMiB * 1024 * 1024;
#ifdef SOAK_SANITIZED
  const bool memoryChecked = false;
#else
  const bool memoryChecked = true;
  if (heapGrowth > heapAllowed) {
    fail("heap in use grew " + std::to_string(mib(heapGrowth)) + " MiB in the load round; " +
         std::to_string(mib(heapAllowed)) + " allowed");
  }
  if (rssGrowth > rssAllowed) {
    fail("resident set grew " + std::to_string(mib(rssGrowth)) + " MiB in the load round; " +
         std::to_string(mib(rssAllowed)) + " allowed");
  }
#endif

  const auto n = [&stats](Counter c) { return static_cast<unsigned long long>(stats[c]); };
  unsigned long long faults = 0;
  for (std::size_t c = kSlow; c <= kMalformed; ++c) {
    if (c != kUnreadRequests) faults += stats[c];
  }
  std::printf("requests: %llu well-formed sent, %llu answered well-formed and right\n",
              n(kRequests), n(kAnswered));
  std::printf("  creates %llu, joins %llu, not found %llu, json errors %llu, preflights %llu,\n",
              n(kCreates), n(kJoins), n(kNotFound), n(kJsonErrors), n(kPreflights));
  std::printf("  404 %llu, 100-continue %llu, pipelined sessions %llu, chunked bodies %llu,\n",
              n(kNoRoute), n(kContinues), n(kPipelined), n(kChunked));
  std::printf("  HTTP/1.0 %llu\n", n(kHttp10));
  std::printf("connections: %llu (%llu over IPv6) from %u clients\n", n(kConnections), n(kIpv6),
              options.clients);
  std::printf("faults: %llu: slow %llu, vanished mid-head %llu, mid-body %llu, idle %llu,\n",
              faults, n(kSlow), n(kVanishHead), n(kVanishBody), n(kIdle));
  std::printf("  never read %llu (%llu requests), oversize length %llu, chunked %llu, head %llu,\n",
              n(kUnread), n(kUnreadRequests), n(kOversizeLength), n(kOversizeChunked),
              n(kOversizeHead));
  std::printf("  malformed %llu\n", n(kMalformed));
  std::printf("games: %zu created with a reply, %zu stored, %llu checked, %llu lost, %llu wrong\n",
              records2, games().size(), static_cast<unsigned long long>(v.checked),
              static_cast<unsigned long long>(v.lost), static_cast<unsigned long long>(v.wrong));
  std::printf("memory: rss %.1f MiB at start, %.1f after warm-up, %.1f after load, peak %.1f\n",
              mib(static_cast<double>(rss0)), mib(m1.rss), mib(m2.rss),
              mib(static_cast<double>(peakRss)));
  std::printf("  heap in use %.1f MiB after warm-up, %.1f after load\n", mib(m1.heap),
              mib(m2.heap));
  std::printf(
      "  load round: heap in use grew %.1f MiB (allowed %.1f), rss %.1f (allowed %.1f);\n"
      "  stored games explain %.1f (registry %.1f, client records %.1f)%s\n",
      mib(heapGrowth), mib(heapAllowed), mib(rssGrowth), mib(rssAllowed), mib(explained),
      mib(m2.registry - m1.registry), mib((m2.records - m1.records) * kRecordBytes),
      memoryChecked ? "" : "; not checked under a sanitizer");
  std::printf("descriptors: %zu before load, %zu after; server answering afterwards: %s\n",
              baseDescriptors, descriptors, answering ? "yes" : "no");
  const std::uint64_t failures = gFailures.load();
  for (const auto& note : gNotes) std::printf("  FAIL %s\n", note.c_str());
  std::printf("soak: %s (%llu failures)\n", failures == 0 ? "passed" : "FAILED",
              static_cast<unsigned long long>(failures));
  return failures == 0 ? 0 : 1;
}
