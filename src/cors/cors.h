// The cross-origin layer in front of the service's endpoints: its one policy,
// the preflights it answers itself, and the headers it adds to other replies.
#pragma once

#include "http/handler.h"

namespace cors {

/// Whether `r` is a preflight: "OPTIONS" with a non-empty
/// "Access-Control-Request-Method".
bool isPreflight(const http::Request& r);

/// Puts the cross-origin layer in front of `next`.
///
/// The layer applies one fixed policy: every origin is allowed, the methods
/// "GET", "POST", "HEAD" and "OPTIONS", and the request headers listed in
/// kAllowedHeaders (cors/headerlist.h). No headers are exposed, credentials
/// are not supported and preflights are not cached, so
/// "Access-Control-Allow-Origin" is always "*".
///
/// A preflight (see isPreflight) is answered by the layer itself with status 200 and an empty body,
/// refused or not; `next` does not run. Every other request gets the layer's headers and then goes
/// to `next`.
///
/// The layer's headers are written when the handler is called; what it
/// returns is `next`'s awaitable, or one with nothing left to do. The layer
/// keeps no state. The returned handler must outlive the awaitables
/// it returns.
http::Handler wrap(http::Handler next);

/// Adds to `w` the headers that the layer gives the actual request `r` before
/// `next` runs: "Vary" "Origin" (not for "OPTIONS"), and
/// "Access-Control-Allow-Origin" "*" when `r` has an origin and an allowed
/// method. For replies written without the layer's handler, such as the
/// refusals of the HTTP server itself, so that a browser can read them too.
void addActualRequestHeaders(http::ResponseWriter& w, const http::Request& r);

}  // namespace cors
