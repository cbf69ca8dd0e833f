// TLS to Redis: the client context that every loop's connections share, how
// one connection is told which server to expect, and what a TLS failure says.
#pragma once

#include <openssl/types.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "registry/redis_url.h"

namespace boost::asio::ssl {
class context;
}

namespace registry {

/// The files of a TLS client context; "" for none.
struct RedisTlsFiles {
  std::string ca;    // the authorities to trust (PEM); "": the system's
  std::string cert;  // a client certificate chain (PEM), for a server that asks for one
  std::string key;   // its private key (PEM); given with `cert` or not at all
};

/// A client context: TLS 1.2 at least, the server's certificate verified
/// against `files.ca` or else the system's authorities, and the client
/// certificate when there is one. Made once and shared by every connection,
/// from any thread. Null on failure, with `error` one line that names the
/// file at fault and why.
std::shared_ptr<boost::asio::ssl::context> makeRedisTlsContext(const RedisTlsFiles& files,
                                                               std::string& error);

/// Readies a connection's `ssl` for the server at `host`: SNI and the
/// certificate's name checked for a host name, the address checked for an
/// IP address. False when OpenSSL refuses the host.
bool expectServer(SSL* ssl, const std::string& host);

/// What a failed TLS operation says: OpenSSL's reason, and for a failed
/// verification the certificate's fault ("certificate verify failed
/// (self-signed certificate in certificate chain)").
std::string tlsErrorText(const boost::system::error_code& ec, SSL* ssl);

/// Whether `ec` is a fault of TLS itself (a certificate refused on either
/// side, no TLS on the port), which waiting will not mend, rather than one
/// of the connection under it.
bool isTlsFault(const boost::system::error_code& ec);

/// The start-up line for a TLS fault (CallError::kTls) of the connection to
/// `node`, `why` being its last error: what failed, and what to change.
std::string tlsMisconfiguration(const NodeAddress& node, const std::string& why);

}  // namespace registry
