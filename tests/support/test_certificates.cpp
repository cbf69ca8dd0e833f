#include "support/test_certificates.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/run_command.h"

namespace testing_support {

TestCertificates::TestCertificates(bool rsaLeaf)
    : ca_(dir_.file("ca.pem")), caKey_(dir_.file("ca.key")) {
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", caKey_, "-out", ca_, "-days", "30", "-subj",
           "/CN=Tavlora test CA"});
  leaf_ = issue("leaf", 30, rsaLeaf);
}

TestLeaf TestCertificates::issue(const std::string& name, int days, bool rsa) const {
  // Serial numbers of their own, so that a test can tell the leaves apart.
  static std::atomic<unsigned> next{0x1001};
  char serial[16];
  std::snprintf(serial, sizeof serial, "%X", next++);
  TestLeaf leaf{dir_.file(name + ".chain.pem"), dir_.file(name + ".key"), serial};
  const std::string csr = dir_.file(name + ".csr");
  const std::string cert = dir_.file(name + ".pem");
  if (rsa) {
    mustRun({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", leaf.key, "-out", csr,
             "-subj", std::string("/CN=") + kTestServerName, "-addext",
             std::string("subjectAltName=DNS:") + kTestServerName + ",IP:127.0.0.1"});
  } else {
    mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", leaf.key, "-out", csr, "-subj", std::string("/CN=") + kTestServerName,
             "-addext", std::string("subjectAltName=DNS:") + kTestServerName + ",IP:127.0.0.1"});
  }
  mustRun({"openssl", "x509", "-req", "-in", csr, "-CA", ca_, "-CAkey", caKey_, "-set_serial",
           std::string("0x") + serial, "-out", cert, "-days", std::to_string(days),
           "-copy_extensions", "copy"});
  writeFile(leaf.chain, readFile(cert) + readFile(ca_));
  return leaf;
}

}  // namespace testing_support
