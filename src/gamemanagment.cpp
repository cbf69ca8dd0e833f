#include "gamemanagment.h"

#include <array>

#include "gameregistry.h"
#include "json/reader.h"
#include "randomstring.h"

namespace {

/// Decodes a request body into `game`; false when it is not a valid game body.
bool decodeGame(std::string_view body, JSON_Game& game) {
  static constexpr auto kFields = jsonFields(std::type_identity<JSON_Game>{});
  static constexpr std::array<std::string_view, kFields.size()> kKeys = [] {
    std::array<std::string_view, kFields.size()> keys{};
    for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].first;
    return keys;
  }();
  std::array<std::string*, kFields.size()> targets{};
  for (std::size_t i = 0; i < kFields.size(); ++i) targets[i] = &(game.*(kFields[i].second));
  return json::readStringFields(body, kKeys, targets);
}

}  // namespace

std::optional<JSON_Game> getGame(std::string_view token) {
  JSON_Game game;
  if (!games().find(token, game.Username, game.Gamename)) return std::nullopt;
  game.Token = token;
  return game;
}

void addGame(const JSON_Game& game) {
  games().add(game.Token, game.Username, game.Gamename);
}

void sendError(http::ResponseWriter& responseWriter, std::string_view errorMsg) {
  core::TextMap reply;
  reply.emplace("state", std::string(errorMsg) + "_error");
  core::SendObject(responseWriter, reply);
}

boost::asio::awaitable<void> newGame(http::ResponseWriter& responseWriter, http::Request& request) {
  JSON_Game game;
  if (!decodeGame(co_await request.readBody(), game)) {
    sendError(responseWriter, "json");
    co_return;
  }
  game.Token = randomString(kTokenLength);
  // Stored before the reply goes out, so a join sent after it always finds the game.
  addGame(game);
  core::SendObject(responseWriter, game);
}

boost::asio::awaitable<void> joinGame(http::ResponseWriter& responseWriter,
                                      http::Request& request) {
  JSON_Game wanted;
  if (!decodeGame(co_await request.readBody(), wanted)) {
    sendError(responseWriter, "json");
    co_return;
  }
  const std::optional<JSON_Game> game = getGame(wanted.Token);
  if (!game) {
    sendError(responseWriter, "game_notfound");
    co_return;
  }
  core::SendObject(responseWriter, *game);
}
