// The table of the lobby's endpoints: the route each request path is counted
// under, and what each row must hold for the router and the metrics to agree.

#include "endpoints.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>

namespace {

TEST(EndpointTable, RouteOfPath) {
  using R = ServiceMetrics::Route;
  const std::pair<const char*, R> cases[] = {
      {"/tavlora/creategame", R::creategame},
      {"/tavlora/joingame", R::joingame},
      {"/tavlora/creategame/", R::other},
      {"/tavlora/JoinGame", R::other},
      {"/", R::other},
      {"", R::other},
  };
  for (const auto& [path, route] : cases) EXPECT_EQ(routeOf(path), route) << path;
}

TEST(EndpointTable, EachRowHasAPathAndARouteOfItsOwn) {
  std::set<std::string_view> paths;
  std::set<ServiceMetrics::Route> routes;
  for (const LobbyEndpoint& endpoint : kLobbyEndpoints) {
    EXPECT_TRUE(endpoint.path.starts_with('/')) << endpoint.path;
    EXPECT_NE(endpoint.handler, nullptr) << endpoint.path;
    EXPECT_NE(endpoint.route, ServiceMetrics::Route::other) << endpoint.path;
    EXPECT_TRUE(paths.insert(endpoint.path).second) << endpoint.path;
    EXPECT_TRUE(routes.insert(endpoint.route).second) << endpoint.path;
    EXPECT_EQ(routeOf(endpoint.path), endpoint.route) << endpoint.path;
  }
}

}  // namespace
