// The routes of the lobby's endpoints, read from their table.
#include "endpoints.h"

#include <string>

void addLobbyEndpoints(http::Router& router) {
  for (const LobbyEndpoint& endpoint : kLobbyEndpoints) {
    router.handle(std::string(endpoint.path), endpoint.handler);
  }
}

ServiceMetrics::Route routeOf(std::string_view path) {
  for (const LobbyEndpoint& endpoint : kLobbyEndpoints) {
    if (path == endpoint.path) return endpoint.route;
  }
  return ServiceMetrics::Route::other;
}
