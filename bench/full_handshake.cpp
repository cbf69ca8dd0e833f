// Loaded into wrk with LD_PRELOAD by bench/run for the TLS churn. wrk keeps
// one SSL object per connection slot and SSL_clear()s it when a connection
// closes; SSL_clear keeps the session of a connection that was shut down
// cleanly, so the next connection of the slot would resume it (a TLS 1.3
// PSK handshake: no certificate, no signature). Dropping the session first
// makes every connection a full handshake.
#include <dlfcn.h>
#include <openssl/ssl.h>

extern "C" int SSL_clear(SSL* ssl) {
  using Clear = int (*)(SSL*);
  static const Clear next = reinterpret_cast<Clear>(dlsym(RTLD_NEXT, "SSL_clear"));
  SSL_set_session(ssl, nullptr);
  return next(ssl);
}
