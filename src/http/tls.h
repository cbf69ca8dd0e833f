// The TLS side of a listener: the context its handshakes take, made from a
// certificate chain and its key, and kept where a re-read can replace it.
#pragma once

#include <atomic>
#include <cstdint>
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

/// Where a listener's certificate chain and key are read from.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

/// The context that new handshakes of a listener take, made from its files,
/// and made again from them on reload(). Replacing it leaves the connections
/// that began with the old one as they are: each keeps its own context for
/// its life. Safe from any thread.
class TlsConfig {
 public:
  /// Null on failure, with `error` as loadTlsContext() says it.
  static std::shared_ptr<TlsConfig> load(TlsFiles files, std::string& error);

  TlsConfig(TlsFiles files, std::shared_ptr<boost::asio::ssl::context> context);

  std::shared_ptr<boost::asio::ssl::context> current() const {
    return current_.load(std::memory_order_acquire);
  }
  const TlsFiles& files() const { return files_; }

  /// Reads the files again. A pair that loads is what new handshakes take
  /// from now on; one that does not leaves the pair in use, and `error` says
  /// why in one line.
  bool reload(std::string& error);

  /// When the leaf certificate in use stops being valid (its notAfter), in
  /// seconds since the epoch.
  std::int64_t expiry() const { return expiry_.load(std::memory_order_relaxed); }

 private:
  void replace(std::shared_ptr<boost::asio::ssl::context> context);

  const TlsFiles files_;
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> current_;
  std::atomic<std::int64_t> expiry_{0};
};

/// How long before its end a certificate is said to need renewal.
inline constexpr std::int64_t kTlsExpiryWarningSeconds = 7 * 24 * 3600;

/// The warning for a certificate in `certFile` that stops being valid at
/// `expiry`, when it has expired or does so within kTlsExpiryWarningSeconds
/// of `now` (both seconds since the epoch); "" otherwise.
std::string tlsExpiryWarning(const std::string& certFile, std::int64_t expiry, std::int64_t now);

/// A time as "2026-12-25 18:04:05 UTC".
std::string utcText(std::int64_t secondsSinceEpoch);

}  // namespace http
