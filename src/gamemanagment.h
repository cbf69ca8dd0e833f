// The lobby's game management: the game record (JSON_Game), the create and
// join endpoints, the store, limit and metrics they use, and their error replies.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/communications.h"
#include "http/request.h"
#include "http/response.h"
#include "limit/create_limit.h"
#include "limit/trusted_proxies.h"
#include "registry/memory_store.h"
#include "registry/store.h"
#include "servicemetrics.h"

/// A game: the record that both endpoints read and answer with.
struct JSON_Game {
  std::string Token;
  std::string Username;
  std::string Gamename;

  bool operator==(const JSON_Game&) const = default;
};

/// The JSON members of a game, in the order they are written.
inline constexpr std::array<core::JsonField<JSON_Game>, 3> jsonFields(
    std::type_identity<JSON_Game>) {
  return {{{"token", &JSON_Game::Token},
           {"username", &JSON_Game::Username},
           {"gamename", &JSON_Game::Gamename}}};
}

/// The length of every token the service hands out.
inline constexpr std::size_t kTokenLength = 32;

/// The in-memory registry of games, the store the endpoints use unless
/// `useGameStore` chose another. Never destroyed.
registry::MemoryStore& games();
/// The store the endpoints use.
registry::Store& gameStore();
/// Makes the endpoints use `store`, which must outlive every request. Called
/// once, before serving.
void useGameStore(registry::Store& store);

/// How many creates each client may make, and whom to believe about who the
/// client is. Both must outlive every request.
struct CreateLimit {
  limit::CreateLimiter& limiter;
  const limit::TrustedProxies& proxies;
};
/// Makes the create endpoint refuse creates past `limit` (null: no limit).
/// Called once, before serving.
void useCreateLimit(const CreateLimit* limit);

/// Makes the endpoints count how each request ends in `metrics` (null: no
/// counting). Called once, before serving.
void useServiceMetrics(ServiceMetrics* metrics);

/// Looks up the game whose token equals `token` byte for byte.
boost::asio::awaitable<registry::Lookup> getGame(std::string_view token);
/// Stores `game`; `json` is its JSON text as the create reply carries it.
boost::asio::awaitable<registry::Status> addGame(const JSON_Game& game, std::string_view json);

/// The create endpoint: stores the game of the body under a fresh token.
boost::asio::awaitable<void> newGame(http::ResponseWriter& responseWriter, http::Request& request);
/// The join endpoint: answers with the stored game whose token the body names.
boost::asio::awaitable<void> joinGame(http::ResponseWriter& responseWriter, http::Request& request);
/// Sends {"state":"<errorMsg>_error"}.
void sendError(http::ResponseWriter& responseWriter, std::string_view errorMsg);
/// Sends the reply for a client past its create limit: status 429,
/// "Retry-After" `retryAfterSeconds` and {"state":"ratelimit_error"}.
void sendRateLimited(http::ResponseWriter& responseWriter, unsigned retryAfterSeconds);
/// Sends the reply for a store that cannot answer: status 503, "Retry-After"
/// 1 and {"state":"unavailable_error"}.
void sendUnavailable(http::ResponseWriter& responseWriter);

/// How many tokens a create draws before it gives up on finding a free one.
inline constexpr int kTokenDraws = 8;
