#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace http {

/// What the server runs for each request: fills in the reply, reading the
/// request's body when it needs it.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace http
