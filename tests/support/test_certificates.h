// Certificates for tests: test authorities and the leaves they sign, made
// with the openssl CLI in temporary folders.
#pragma once

#include <string>
#include <string_view>

#include "support/external_process.h"

namespace testing_support {

/// A certificate and its key, as PEM files.
struct CertificateFiles {
  std::string cert;    // the leaf alone
  std::string key;     // its private key
  std::string chain;   // the leaf, then the authority that signed it
  std::string serial;  // the leaf's serial number in hexadecimal ("1A2B")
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
  /// none), valid for `days` from now: an RSA 2048 key with `rsa`, else EC
  /// P-256. Each leaf has a serial number of its own.
  CertificateFiles issue(std::string_view name, std::string_view commonName,
                         std::string_view altNames = "", bool rsa = false, int days = 30) const;

 private:
  TempDir dir_{"tavlora-certs"};
  std::string certificate_;
  std::string key_;
};

/// The name the leaves of TestCertificates are for.
inline constexpr const char* kTestServerName = "lobby.test";

/// A test authority and a first leaf it signed for lobby.test and
/// 127.0.0.1: what a test of the service's TLS listener needs.
class TestCertificates {
 public:
  /// `rsaLeaf`: the first leaf has an RSA key (so that suites refused for
  /// their key exchange could otherwise be chosen); else EC P-256.
  explicit TestCertificates(bool rsaLeaf = false);

  const TempDir& dir() const { return authority_.dir(); }
  /// The authority's certificate, for clients to trust.
  const std::string& ca() const { return authority_.certificate(); }
  const CertificateFiles& leaf() const { return leaf_; }

  /// Another leaf for lobby.test and 127.0.0.1, valid for `days`, in files
  /// named after `name`.
  CertificateFiles issue(std::string_view name, int days = 30) const;

 private:
  TestAuthority authority_;
  CertificateFiles leaf_;
};

}  // namespace testing_support
