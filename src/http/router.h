// Routing requests to handlers by path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace http {

/// The clean form of a URL path: "/" for "", runs of "/" collapsed, "."
/// segments dropped, ".." removing the segment before it (never above the
/// root), a trailing "/" kept.
std::string cleanPath(std::string_view path);
/// Whether `path` is already in clean form (cleanPath would return it unchanged).
bool isCleanPath(std::string_view path);

/// Routes requests by exact path. Built once, then only read, so any number
/// of connections may use it at once.
class Router {
 public:
  /// Routes `path` (compared byte for byte with the decoded request path) to `handler`.
  void handle(std::string path, Handler handler);

  /// Answers "*" with 400, unclean paths with a 301 to the clean path, runs
  /// the handler of an exact match, and answers everything else with 404.
  /// The router's part is done when it is called: what it returns is the
  /// matched handler's awaitable, or one with nothing left to do.
  boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

  /// A handler that serves through this router, which must outlive it.
  Handler handler() const;

 private:
  /// The handler of the route that takes the request, or null when the
  /// router has answered it itself.
  const Handler* route(ResponseWriter& w, Request& r) const;

  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace http
