// Why a call to a network store got no answer it could use: one list for the
// connections, the stores and the stores' observers.
#pragma once

namespace registry {

/// Why a store's call, or one command of it, got no usable answer.
enum class CallError : unsigned char {
  kNone,        // it got one
  kTimeout,     // no reply before the deadline
  kConnection,  // no connection, or the connection was lost with the call pending
  kRefused,     // the server refused the greeting: the password, or the database
  kErrorReply,  // the store answered with an error (OOM, CLUSTERDOWN, endless redirects)
  kBadReply,    // the server sent what is no reply to the call, or to anything asked
  kTls,         // TLS failed: a certificate refused by either side, or no TLS on the port
};

}  // namespace registry
