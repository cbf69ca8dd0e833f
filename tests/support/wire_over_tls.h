// Running a suite of wire tests over TLS: its servers speak TLS with a test
// certificate, and its clients trust the authority that signed it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/test_certificates.h"

namespace testing_support {

/// A test environment that makes the certificates and sets the defaults of
/// TestServer and WireClient to TLS, for a suite compiled a second time to
/// run over TLS.
class WireOverTls : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  /// The leaf that servers serve, while the environment is set up; else
  /// null (the suite runs over plain TCP).
  static const CertificateFiles* leaf();
};

}  // namespace testing_support
