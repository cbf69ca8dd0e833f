#pragma once

#include <string>
#include <vector>

#include "support/external_process.h"

namespace testing_support {

/// A test authority and an RSA leaf that it signed, for the DNS `names` and
/// 127.0.0.1, made in a temporary folder with the openssl CLI and valid for
/// two days. A failing openssl fails the test that makes them.
struct Certificates {
  explicit Certificates(const std::vector<std::string>& names = {"lobby.test"});

  TempDir dir{"tavlora-tls"};
  std::string ca = dir.file("ca.pem");
  std::string chain = dir.file("chain.pem");  // the leaf, then the authority
  std::string key = dir.file("leaf.key");
};

}  // namespace testing_support
