// What serves a request: the handler type the server and the router run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace http {

/// What the server runs for each request: fills in the reply, reading the
/// request's body when it needs it.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

/// An awaitable with nothing left to do: what a layer hands back for a
/// request that it has answered itself when it was called.
inline boost::asio::awaitable<void> answered() {
  co_return;
}

}  // namespace http
