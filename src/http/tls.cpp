// Making a listener's TLS context from its certificate chain and key.
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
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

TlsStream::TlsStream(tcp::socket socket, ssl::context& context)
    : socket_(std::move(socket)), parked_(SSL_new(context.native_handle())) {
  if (parked_ == nullptr) throw std::runtime_error("tls: " + openSslReason());
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), parked_(std::exchange(other.parked_, nullptr)) {}

TlsStream::~TlsStream() {
  stream_.reset();
  if (parked_ != nullptr) SSL_free(parked_);
}

TlsStream::Stream& TlsStream::stream() {
  if (!stream_) {
    // Asio's engine takes the SSL object over, and frees it if the stream
    // cannot be made: the extra reference keeps it parked then.
    SSL_up_ref(parked_);
    stream_ = std::make_unique<Stream>(socket_, parked_);
    SSL_free(parked_);
    parked_ = nullptr;
  }
  return *stream_;
}

std::size_t TlsStream::readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
  return stream().read_some(buffer, ec);
}

bool TlsStream::park() {
  if (!stream_) return true;
  SSL* const ssl = stream_->next_layer().native_handle();
  BIO* const bio = SSL_get_rbio(ssl);  // the BIO pair's inner half, both ways
  if (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(bio) != 0 || BIO_wpending(bio) != 0) {
    return false;
  }
  // OpenSSL lets go of the pair's inner half (and its buffer) now; the
  // stream's end frees the other half, its two buffers and one reference
  // to the SSL object, which keeps the one taken here.
  SSL_up_ref(ssl);
  SSL_set_bio(ssl, nullptr, nullptr);
  stream_.reset();
  parked_ = ssl;
  return true;
}

bool TlsStream::holdsBytes() {
  if (!stream_) return false;  // parked only with nothing held
  SSL* const ssl = stream_->next_layer().native_handle();
  return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0;
}

}  // namespace http
