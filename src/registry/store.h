// The interface of a store of games, with what its calls answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace registry {

/// How a store answered a call.
enum class Status {
  kOk,           ///< stored, or found
  kNotFound,     ///< no game has the token
  kTaken,        ///< a game has the token already; nothing was stored
  kUnavailable,  ///< the store could not answer in time or is full; nothing was stored
};

/// A stored game, as a lookup gives it back. A store fills in either the
/// three texts or `json`; the views stay valid as long as `owner` (or, when
/// it is null, as long as `pin` or else the store), also after the request
/// has ended, so a reply can be written from them as the client reads it.
struct StoredGame {
  std::string_view token;
  std::string_view username;
  std::string_view gamename;
  /// The record's JSON text exactly as the create reply carried it, for
  /// stores that keep games in that form; empty otherwise.
  std::string_view json;
  std::shared_ptr<const void> owner;
  /// Held by a store whose texts may go away once it is let go: keep the
  /// lookup until a reply built at once from the texts has been made; a reply
  /// that is written piece by piece later holds `owner`.
  std::shared_lock<std::shared_mutex> pin;
};

struct Lookup {
  Status status = Status::kNotFound;
  StoredGame game;  // set when status is kOk
};

/// Where games are kept: one interface over the in-memory store and the
/// network stores. Both calls run inside a request's coroutine on its event
/// loop; a network store answers on that same loop and never blocks it.
class Store {
 public:
  virtual ~Store() = default;

  /// Stores a game under `token`. `json` is the record's JSON text as the
  /// create reply will carry it. Answers kOk only once the game is stored.
  virtual boost::asio::awaitable<Status> add(std::string_view token, std::string_view username,
                                             std::string_view gamename, std::string_view json) = 0;

  /// Looks a game up by its token, compared byte for byte.
  virtual boost::asio::awaitable<Lookup> find(std::string_view token) = 0;

  /// Tells the store that add() of `token` follows soon, from this thread,
  /// so that it may start fetching what the add will touch. Changes nothing
  /// a call can see; does nothing unless the store has use for it.
  virtual void willAdd(std::string_view /*token*/) noexcept {}
};

}  // namespace registry
