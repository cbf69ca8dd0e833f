#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/communications.h"
#include "http/request.h"
#include "http/response.h"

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

/// The oldest stored game whose token equals `token` byte for byte.
std::optional<JSON_Game> getGame(std::string_view token);
/// Stores a copy of `game` after every game stored so far.
void addGame(const JSON_Game& game);

/// The create endpoint: stores the game of the body under a fresh token.
boost::asio::awaitable<void> newGame(http::ResponseWriter& responseWriter, http::Request& request);
/// The join endpoint: answers with the stored game whose token the body names.
boost::asio::awaitable<void> joinGame(http::ResponseWriter& responseWriter, http::Request& request);
/// Sends {"state":"<errorMsg>_error"}.
void sendError(http::ResponseWriter& responseWriter, std::string_view errorMsg);
