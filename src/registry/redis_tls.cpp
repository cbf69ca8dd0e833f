// The TLS client side of the Redis connections: see redis_tls.h.
#include "registry/redis_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace registry {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

/// OpenSSL's reason for the first failure queued on this thread, and empties
/// the queue.
std::string firstReason() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

/// Whether `path` opens for reading; else `error` says why, naming `option`.
bool readable(const char* option, const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = std::string(option) + ": cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

/// OpenSSL works out what it caches of a certificate (its extensions, key
/// identifiers, purposes) on the certificate's first use, which another
/// thread's handshake may be reading meanwhile. Done here for the
/// authorities and the client certificate, before any loop shares them.
void settleCertificates(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(cert, -1, 0);
    }
  }
  if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
}

}  // namespace

std::shared_ptr<ssl::context> makeRedisTlsContext(const RedisTlsFiles& files, std::string& error) {
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* const ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (files.ca.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      error = "TLS to Redis: cannot load the system's certificate authorities: " + firstReason();
      return nullptr;
    }
  } else {
    if (!readable("--registry-ca", files.ca, error)) return nullptr;
    if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1) {
      error = "--registry-ca: no certificate in " + files.ca + ": " + firstReason();
      return nullptr;
    }
  }

  if (files.cert.empty()) {
    settleCertificates(ctx);
    return context;
  }
  if (!readable("--registry-cert", files.cert, error) ||
      !readable("--registry-key", files.key, error)) {
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) {
    error = "--registry-cert: no certificate in " + files.cert + ": " + firstReason();
    return nullptr;
  }
  // OpenSSL checks the key against the certificate as it takes it.
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      error = "--registry-key: the key in " + files.key + " does not match the certificate in " +
              files.cert;
    } else {
      error = "--registry-key: no private key in " + files.key + ": " + firstReason();
    }
    return nullptr;
  }
  settleCertificates(ctx);
  return context;
}

bool expectServer(SSL* ssl, const std::string& host) {
  boost::system::error_code notAddress;
  asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    // No SNI for an address (RFC 6066): the certificate must name the address.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string tlsErrorText(const boost::system::error_code& ec, SSL* ssl) {
  if (!isTlsFault(ec)) return ec.message();
  const auto code = static_cast<unsigned long>(ec.value());
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason != nullptr ? reason : ec.message();
  if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK)
      text += std::string(" (") + X509_verify_cert_error_string(result) + ")";
  }
  return text;
}

bool isTlsFault(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category();
}

std::string tlsMisconfiguration(const NodeAddress& node, const std::string& why) {
  std::string line = "redis node " + nodeText(node) + ": " + why + "; ";
  if (why.find("certificate verify failed") != std::string::npos) {
    line +=
        "its certificate must be signed by --registry-ca (or by an authority of the system's) "
        "and name " +
        node.host;
  } else if (why.find("alert") != std::string::npos) {
    // The server's alert: most often the client certificate it asks for.
    line +=
        "the server refused the client: one that asks for a client certificate "
        "(tls-auth-clients) needs --registry-cert and --registry-key, signed by an authority "
        "of its tls-ca-cert-file";
  } else {
    line += "is " + nodeText(node) + " a TLS port of the server (tls-port)?";
  }
  return line;
}

}  // namespace registry
