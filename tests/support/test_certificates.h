// Certificates for tests: a test authority and the leaves it signs, made with
// the openssl CLI in a temporary folder.
#pragma once

#include <string>

#include "support/external_process.h"

namespace testing_support {

/// A server certificate and its key, as files.
struct TestLeaf {
  std::string chain;  // the leaf, then the authority
  std::string key;
  std::string serial;  // the leaf's serial number, in hexadecimal as openssl prints it
};

/// A test authority (an ECDSA P-256 key) in a temporary folder of its own,
/// and a first leaf for lobby.test and 127.0.0.1 that it signed.
class TestCertificates {
 public:
  /// `rsaLeaf`: the first leaf has an RSA key (so that suites refused for
  /// their key exchange could otherwise be chosen); else ECDSA P-256.
  explicit TestCertificates(bool rsaLeaf = false);

  const TempDir& dir() const { return dir_; }
  /// The authority's certificate, for clients to trust.
  const std::string& ca() const { return ca_; }
  const TestLeaf& leaf() const { return leaf_; }

  /// Signs another leaf for lobby.test and 127.0.0.1, valid for `days`
  /// (from now), with files named after `name`.
  TestLeaf issue(const std::string& name, int days = 30, bool rsa = false) const;

 private:
  TempDir dir_{"tavlora-tls"};
  std::string ca_;
  std::string caKey_;
  TestLeaf leaf_;
};

/// The name the test leaves are for.
inline constexpr const char* kTestServerName = "lobby.test";

}  // namespace testing_support
