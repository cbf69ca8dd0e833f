/*
 * Makes one set of certificates for the whole test run and points the defaults of both servers and
 * clients at it, so the tests themselves need no change.
 */
#include "support/wire_over_tls.h"

#include <string>

#include "http/tls.h"
#include "support/test_server.h"
#include "support/wire.h"

namespace testing_support {
namespace {

std::unique_ptr<TestCertificates>& certificates() {
  static std::unique_ptr<TestCertificates> made;
  return made;
}

}  // namespace

void WireOverTls::SetUp() {
  certificates() = std::make_unique<TestCertificates>();
  std::string error;
  auto tls = http::TlsConfig::load({leaf()->chain, leaf()->key}, error);
  // A failure returns from here before either default is set, so servers and clients never
  // disagree about speaking TLS.
  ASSERT_TRUE(tls) << error;
  setDefaultServerTls(std::move(tls));
  setDefaultWireTls(WireTls{certificates()->ca()});
}

void WireOverTls::TearDown() {
  setDefaultServerTls(nullptr);
  setDefaultWireTls(std::nullopt);
  certificates().reset();
}

const CertificateFiles* WireOverTls::leaf() {
  return certificates() ? &certificates()->leaf() : nullptr;
}

}  // namespace testing_support
