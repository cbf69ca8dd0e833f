// The create and join endpoints: decoding a game body, drawing its token,
// storing and finding it, and the replies for errors, limits and outages.
#include "gamemanagment.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "json/reader.h"
#include "randomstring.h"

namespace {

constexpr auto kFields = jsonFields(std::type_identity<JSON_Game>{});
constexpr std::array<std::string_view, kFields.size()> kKeys = [] {
  std::array<std::string_view, kFields.size()> keys{};
  for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].first;
  return keys;
}();

/// Decodes the names of a create's body into `game`, checking the whole body
/// (a token in it too, which the create replaces); false when it is not a
/// valid game body.
bool decodeNames(std::string_view body, JSON_Game& game) {
  std::array<std::string*, kFields.size()> targets{};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].second != &JSON_Game::Token) targets[i] = &(game.*(kFields[i].second));
  }
  return json::readStringFields(body, kKeys, targets);
}

/// Decodes the token of a request body into `token`, checking the whole body
/// as decodeNames() does; false when it is not a valid game body.
bool decodeToken(std::string_view body, std::string& token) {
  std::array<std::string*, kFields.size()> targets{};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].second == &JSON_Game::Token) targets[i] = &token;
  }
  return json::readStringFields(body, kKeys, targets);
}

/// Storage of this thread's short strings that requests have given back.
constexpr std::size_t kSpareStrings = 16;
constexpr std::size_t kSpareStringBytes = 512;

std::vector<std::string>& spareStrings() {
  thread_local std::vector<std::string> spares = [] {
    std::vector<std::string> v;
    v.reserve(kSpareStrings);
    return v;
  }();
  return spares;
}

/// Lends `text` storage from this thread's spares for as long as it lives,
/// and takes it back then, so that a request that decodes or writes a short
/// text allocates nothing once the thread has served a few. A request may
/// end on another thread than it began: the storage then joins that
/// thread's spares.
class LentStorage {
 public:
  explicit LentStorage(std::string& text) : text_(text) {
    std::vector<std::string>& spares = spareStrings();
    if (!spares.empty()) {
      text_.swap(spares.back());
      spares.pop_back();
    }
  }
  ~LentStorage() {
    std::vector<std::string>& spares = spareStrings();
    if (spares.size() < kSpareStrings && text_.capacity() <= kSpareStringBytes) {
      text_.clear();
      spares.push_back(std::move(text_));
    }
  }
  LentStorage(const LentStorage&) = delete;
  LentStorage& operator=(const LentStorage&) = delete;

 private:
  std::string& text_;
};

/// A string whose storage is lent from this thread's spares.
struct BorrowedString {
  std::string text;
  LentStorage lent{text};  // after `text`: gives its storage back before it ends
};

/// How many creates ahead of its use a token is drawn.
constexpr std::size_t kTokensAhead = 8;

/// This thread's next tokens. Each is drawn some creates before a create
/// takes it, and the store told of it then: in a table of millions the
/// place a new token goes is rarely in the cache, and by the time the
/// token is used the store has fetched it.
class TokensAhead {
 public:
  /// Takes the next token into `token`, in the storage it has, and draws
  /// the one that follows in its place.
  void take(std::string& token, registry::Store& store) {
    if (!filled_) {
      for (auto& ahead : tokens_) draw(ahead, store);
      filled_ = true;
    }
    auto& next = tokens_[next_];
    token.assign(next.data(), next.size());
    draw(next, store);
    next_ = (next_ + 1) % tokens_.size();
  }

 private:
  static void draw(std::array<char, kTokenLength>& token, registry::Store& store) {
    fillRandomLetters(token.data(), token.size());
    store.willAdd(std::string_view(token.data(), token.size()));
  }

  std::array<std::array<char, kTokenLength>, kTokensAhead> tokens_;
  std::size_t next_ = 0;
  bool filled_ = false;
};

/// Takes a fresh token into `token` from this thread's tokens drawn ahead,
/// and tells `store` that it is about to be added.
void drawToken(std::string& token, registry::Store& store) {
  thread_local TokensAhead ahead;
  ahead.take(token, store);
  store.willAdd(token);
}

/// The store the endpoints use; set once before serving, read by every request.
std::atomic<registry::Store*> currentStore{nullptr};
/// Where the endpoints count their outcomes, when anywhere; set like the store.
std::atomic<ServiceMetrics*> currentMetrics{nullptr};
/// The create limit, when there is one; set like the store.
std::atomic<const CreateLimit*> currentLimit{nullptr};

/// Whether the client that sent `request` may create a game now; when not,
/// the seconds until it may in `retryAfter`.
bool mayCreate(const CreateLimit& limit, const http::Request& request, unsigned& retryAfter) {
  boost::asio::ip::address client = request.peer();
  if (!limit.proxies.empty()) {
    // Rarely more than a hop or two; more lines than this are read as these.
    constexpr std::size_t kMostLines = 16;
    std::array<std::string_view, kMostLines> lines;
    std::size_t count = 0;
    request.forEachValue("X-Forwarded-For", [&](std::string_view value) {
      if (count < kMostLines) lines[count++] = value;
    });
    client = limit.proxies.clientAddress(client, std::span(lines.data(), count));
  }
  const limit::CreateLimiter::Decision decision =
      limit.limiter.take(limit::ClientKey(client), std::chrono::steady_clock::now());
  retryAfter = decision.retryAfterSeconds;
  return decision.allowed;
}

/// Runs `event` on the metrics, when they are kept.
template <class F>
void count(F&& event) {
  if (ServiceMetrics* m = currentMetrics.load(std::memory_order_relaxed)) event(*m);
}

using Route = ServiceMetrics::Route;

}  // namespace

registry::MemoryStore& games() {
  // Keyed from the secure source so that nobody outside can aim tokens at one
  // run of the table; never destroyed, so requests still running at exit are safe.
  static registry::MemoryStore* const store =
      new registry::MemoryStore(static_cast<std::uint64_t>(src().draw()) << 1);
  return *store;
}

registry::Store& gameStore() {
  registry::Store* store = currentStore.load(std::memory_order_acquire);
  return store != nullptr ? *store : games();
}

void useGameStore(registry::Store& store) {
  currentStore.store(&store, std::memory_order_release);
}

void useCreateLimit(const CreateLimit* limit) {
  currentLimit.store(limit, std::memory_order_release);
}

void useServiceMetrics(ServiceMetrics* metrics) {
  currentMetrics.store(metrics, std::memory_order_release);
}

boost::asio::awaitable<registry::Lookup> getGame(std::string_view token) {
  return gameStore().find(token);
}

boost::asio::awaitable<registry::Status> addGame(const JSON_Game& game, std::string_view json) {
  return gameStore().add(game.Token, game.Username, game.Gamename, json);
}

void sendError(http::ResponseWriter& responseWriter, std::string_view errorMsg) {
  constexpr std::string_view kSuffix = "_error";
  // Up to this length the reply is short enough to be written whole at once,
  // whatever its bytes escape to, while the text below still lives.
  constexpr std::size_t kShortState = 256;
  if (errorMsg.size() + kSuffix.size() > kShortState) {
    core::TextMap reply;
    reply.emplace("state", std::string(errorMsg) + std::string(kSuffix));
    core::SendObject(responseWriter, reply);
    return;
  }
  BorrowedString state;
  state.text.append(errorMsg).append(kSuffix);
  const std::array<core::TextMember, 1> members{{{"state", state.text}}};
  core::SendObject(responseWriter, members, nullptr);
}

void sendRateLimited(http::ResponseWriter& responseWriter, unsigned retryAfterSeconds) {
  responseWriter.writeHeader(429);
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, retryAfterSeconds);
  responseWriter.setHeader(http::field::kRetryAfter, std::string_view(digits, end - digits));
  sendError(responseWriter, "ratelimit");
}

void sendUnavailable(http::ResponseWriter& responseWriter) {
  responseWriter.writeHeader(503);
  responseWriter.setHeader(http::field::kRetryAfter, "1");
  sendError(responseWriter, "unavailable");
}

boost::asio::awaitable<void> newGame(http::ResponseWriter& responseWriter, http::Request& request) {
  // Checked first, so that a client past its limit costs no decoding.
  if (const CreateLimit* limit = currentLimit.load(std::memory_order_acquire)) {
    unsigned retryAfter = 0;
    if (!mayCreate(*limit, request, retryAfter)) {
      count([](ServiceMetrics& m) { m.rateLimited(); });
      sendRateLimited(responseWriter, retryAfter);
      co_return;
    }
  }
  // The token first: the store fetches where it will go while the body is
  // read and the record written.
  registry::Store& store = gameStore();
  JSON_Game game;
  const LentStorage tokenStorage(game.Token);
  drawToken(game.Token, store);
  if (!decodeNames(co_await request.readBody(), game)) {
    count([](ServiceMetrics& m) { m.jsonError(Route::creategame); });
    sendError(responseWriter, "json");
    co_return;
  }
  // Stored before the reply goes out, so a join sent after it always finds the
  // game. A token that a store already holds (an unlikely draw) is drawn again.
  for (int draw = 0; draw < kTokenDraws; ++draw) {
    if (draw > 0) drawToken(game.Token, store);
    BorrowedString record;
    core::AppendJSON(record.text, game);
    const registry::Status status = co_await addGame(game, record.text);
    if (status == registry::Status::kTaken) continue;
    if (status != registry::Status::kOk) break;
    count([](ServiceMetrics& m) { m.created(); });
    core::SendJSON(responseWriter, record.text);
    co_return;
  }
  count([](ServiceMetrics& m) { m.unavailable(Route::creategame); });
  sendUnavailable(responseWriter);
}

boost::asio::awaitable<void> joinGame(http::ResponseWriter& responseWriter,
                                      http::Request& request) {
  BorrowedString token;
  if (!decodeToken(co_await request.readBody(), token.text)) {
    count([](ServiceMetrics& m) { m.jsonError(Route::joingame); });
    sendError(responseWriter, "json");
    co_return;
  }
  const registry::Lookup found = co_await getGame(token.text);
  switch (found.status) {
    case registry::Status::kOk:
      count([](ServiceMetrics& m) { m.joined(); });
      break;
    case registry::Status::kNotFound:
      count([](ServiceMetrics& m) { m.gameNotFound(); });
      sendError(responseWriter, "game_notfound");
      co_return;
    default:
      count([](ServiceMetrics& m) { m.unavailable(Route::joingame); });
      sendUnavailable(responseWriter);
      co_return;
  }
  const registry::StoredGame& stored = found.game;
  if (!stored.json.empty()) {
    // The record exactly as the create reply carried it.
    core::SendJSON(responseWriter, stored.json, stored.owner);
    co_return;
  }
  // Written from the stored texts as they are: a long record is escaped as
  // the client takes it, never copied or built whole.
  const std::array<core::TextMember, 3> members{
      {{"token", stored.token}, {"username", stored.username}, {"gamename", stored.gamename}}};
  core::SendObject(responseWriter, members, stored.owner);
}
