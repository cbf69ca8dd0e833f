// Linked into the TLS build of a suite of wire tests (tavlora_tls_variant in
// tests/CMakeLists.txt): its servers and clients speak TLS.
#include <gtest/gtest.h>

#include "support/wire_over_tls.h"

namespace {

const auto* const kWireOverTls =
    ::testing::AddGlobalTestEnvironment(new testing_support::WireOverTls);

}  // namespace
