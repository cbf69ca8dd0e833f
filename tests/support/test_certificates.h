#pragma once

#include <string>
#include <string_view>

#include "support/external_process.h"

namespace testing_support {

/// A certificate and its key, as PEM files.
struct CertificateFiles {
  std::string cert;   // the leaf alone
  std::string key;    // its private key
  std::string chain;  // the leaf, then the authority that signed it
};

/// A test certificate authority (an EC P-256 key), made with the openssl CLI
/// in a temporary folder, and the leaves it signs there. Each step fails the
/// test when openssl does.
class TestAuthority {
 public:
  explicit TestAuthority(std::string_view commonName = "Tavlora test CA");

  /// The authority's certificate (PEM), the one a client trusts.
  const std::string& certificate() const { return certificate_; }
  const TempDir& dir() const { return dir_; }

  /// A leaf in files named after `name`, for the subject `commonName`, with
  /// the subjectAltName `altNames` ("DNS:lobby.test,IP:127.0.0.1"; "" for
  /// none): an RSA 2048 key with `rsa`, else EC P-256.
  CertificateFiles issue(std::string_view name, std::string_view commonName,
                         std::string_view altNames = "", bool rsa = false) const;

 private:
  TempDir dir_{"tavlora-certs"};
  std::string certificate_;
  std::string key_;
};

}  // namespace testing_support
