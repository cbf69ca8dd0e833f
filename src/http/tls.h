// The TLS side of a listener: the context its handshakes take, made from a
// certificate chain and its key, and kept where a re-read can replace it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace http {

/// A server context for the certificate chain in `certFile` (PEM, the leaf
/// first, its chain after) and the private key in `keyFile` (PEM): TLS 1.2
/// and 1.3 only, forward-secret AEAD suites only, ALPN "http/1.1", any SNI
/// name accepted, and resumption by session tickets and the server's session
/// cache. Null on failure, with `error` one line that names the file at
/// fault and why ("tls: cannot read /etc/lobby/key.pem: No such file or
/// directory").
std::shared_ptr<boost::asio::ssl::context> loadTlsContext(const std::string& certFile,
                                                          const std::string& keyFile,
                                                          std::string& error);

/// The context that new handshakes of a listener take. Replacing it leaves
/// the connections that began with the old one as they are: each keeps its
/// own context for its life. Safe from any thread.
class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<boost::asio::ssl::context> context)
      : current_(std::move(context)) {}

  std::shared_ptr<boost::asio::ssl::context> current() const {
    return current_.load(std::memory_order_acquire);
  }
  void replace(std::shared_ptr<boost::asio::ssl::context> context) {
    current_.store(std::move(context), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> current_;
};

}  // namespace http
