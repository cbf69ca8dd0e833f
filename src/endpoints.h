// The table of the lobby's endpoints on the service's port: the path each one
// answers, its handler, and the route its requests are counted under in the
// metrics. The router and the metrics' observer both read it, so an endpoint
// is added by one row here (and its handler, and its route in servicemetrics.h).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "gamemanagment.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "servicemetrics.h"

/// One endpoint of the service's port.
struct LobbyEndpoint {
  /// Compared byte for byte with the decoded request path.
  std::string_view path;
  boost::asio::awaitable<void> (*handler)(http::ResponseWriter&, http::Request&);
  /// What its requests are counted under; never other.
  ServiceMetrics::Route route;
};

inline constexpr std::array kLobbyEndpoints = {
    LobbyEndpoint{"/tavlora/creategame", newGame, ServiceMetrics::Route::creategame},
    LobbyEndpoint{"/tavlora/joingame", joinGame, ServiceMetrics::Route::joingame},
};

/// Routes the path of every endpoint of kLobbyEndpoints to its handler.
void addLobbyEndpoints(http::Router& router);

/// The route a request path is counted under: that of the endpoint whose
/// path it is exactly, or other.
ServiceMetrics::Route routeOf(std::string_view path);
