// Completion tokens for awaited Asio operations that give their error back
// instead of throwing it: `auto [ec, n] = co_await op(..., token);`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

/// Starts the operation when it is awaited, without an awaitable frame of
/// its own: for the per-request operations of a connection.
inline constexpr auto kErrorTupleDeferred = boost::asio::as_tuple(boost::asio::deferred);

/// Runs the operation as an awaitable of its own: for the server's long-lived
/// tasks (accepting, sweeping), where a frame per operation costs nothing that
/// counts.
inline constexpr auto kErrorTupleAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace http
