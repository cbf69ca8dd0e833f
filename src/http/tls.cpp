// Making a listener's TLS context from its certificate chain and key.
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

namespace http {

namespace ssl = boost::asio::ssl;

namespace {

/// TLS 1.2's suites: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305,
/// ECDSA and RSA certificates alike. No CBC, no RSA key exchange, no DHE.
/// TLS 1.3's own suites are all AEAD and forward secret: OpenSSL's are kept.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

/// The protocol that ALPN answers with, in its wire form.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

/// Names sessions in the server's cache as this service's.
constexpr unsigned char kSessionContext[] = {'t', 'a', 'v', 'l', 'o', 'r', 'a'};

/// Chooses "http/1.1" when the client offers it. A client that offers only
/// other protocols is answered without ALPN, and speaks HTTP/1.1 or nothing.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

/// OpenSSL's reason for the first failure queued on this thread (the last
/// is the wrapper's "PEM lib"), and empties its queue.
std::string openSslReason() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

/// Whether `path` can be opened for reading; else `error` says why.
bool readable(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "tls: cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

}  // namespace

std::shared_ptr<ssl::context> loadTlsContext(const std::string& certFile,
                                             const std::string& keyFile, std::string& error) {
  if (!readable(certFile, error) || !readable(keyFile, error)) return nullptr;
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* const ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection holds no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    error = "tls: cannot set the cipher list: " + openSslReason();
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);
  // Resumption: tickets (OpenSSL's default) and the server's session cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // One TLS 1.3 ticket a handshake rather than OpenSSL's two: a browser
  // resumes one connection at a time from the last ticket it got, and each
  // ticket costs the handshake a session's encryption and a record.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext);

  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    error = "tls: no certificate in " + certFile + ": " + openSslReason();
    return nullptr;
  }
  // The key is read apart from the context, so that a key of another
  // certificate is told from a file that holds none.
  std::FILE* keyIn = std::fopen(keyFile.c_str(), "rb");
  if (keyIn == nullptr) {
    error = "tls: cannot read " + keyFile + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(keyIn, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::fclose(keyIn);
  if (!key) {
    // OpenSSL's reason here is its decoders' ("unsupported"), which says less.
    ERR_clear_error();
    error = "tls: no private key in " + keyFile + " (a PEM private key)";
    return nullptr;
  }
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1) {
    ERR_clear_error();
    error = "tls: the key in " + keyFile + " does not match the certificate in " + certFile;
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    error = "tls: cannot use the key in " + keyFile + ": " + openSslReason();
    return nullptr;
  }
  return context;
}

namespace {

/// The notAfter of the context's leaf certificate, in seconds since the epoch.
std::int64_t leafExpiry(ssl::context& context) {
  const X509* leaf = SSL_CTX_get0_certificate(context.native_handle());
  std::tm end{};
  if (leaf == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &end) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&end));
}

}  // namespace

std::shared_ptr<TlsConfig> TlsConfig::load(TlsFiles files, std::string& error) {
  auto context = loadTlsContext(files.certFile, files.keyFile, error);
  if (!context) return nullptr;
  return std::make_shared<TlsConfig>(std::move(files), std::move(context));
}

TlsConfig::TlsConfig(TlsFiles files, std::shared_ptr<ssl::context> context)
    : files_(std::move(files)) {
  replace(std::move(context));
}

bool TlsConfig::reload(std::string& error) {
  auto context = loadTlsContext(files_.certFile, files_.keyFile, error);
  if (!context) return false;
  replace(std::move(context));
  return true;
}

void TlsConfig::replace(std::shared_ptr<ssl::context> context) {
  expiry_.store(leafExpiry(*context), std::memory_order_relaxed);
  current_.store(std::move(context), std::memory_order_release);
}

std::string utcText(std::int64_t secondsSinceEpoch) {
  const auto t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string tlsExpiryWarning(const std::string& certFile, std::int64_t expiry, std::int64_t now) {
  if (expiry <= now) {
    return "tls: the certificate in " + certFile + " expired on " + utcText(expiry) +
           "; clients refuse it until it is renewed";
  }
  const std::int64_t left = expiry - now;
  if (left > kTlsExpiryWarningSeconds) return "";
  // Rounded to the nearest hour or day: a certificate of three days says so
  // when it is a minute old.
  const std::int64_t hours = (left + 1800) / 3600;
  const std::string in = hours >= 48    ? std::to_string((left + 43200) / 86400) + " days"
                         : left >= 3600 ? std::to_string(hours) + (hours == 1 ? " hour" : " hours")
                                        : "less than an hour";
  return "tls: the certificate in " + certFile + " expires on " + utcText(expiry) + ", in " + in +
         "; renew it and send SIGHUP to re-read it";
}

}  // namespace http
