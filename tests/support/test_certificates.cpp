#include "support/test_certificates.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "support/run_command.h"

namespace testing_support {

namespace {

/// The subjectAltName of the service's test leaves.
std::string serviceNames() {
  return std::string("DNS:") + kTestServerName + ",IP:127.0.0.1";
}

}  // namespace

TestAuthority::TestAuthority(std::string_view commonName)
    : certificate_(dir_.file("ca.pem")), key_(dir_.file("ca.key")) {
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key_, "-out", certificate_, "-days", "30", "-subj",
           "/CN=" + std::string(commonName)});
}

CertificateFiles TestAuthority::issue(std::string_view name, std::string_view commonName,
                                      std::string_view altNames, bool rsa, int days) const {
  // Serial numbers of their own, so that a test can tell the leaves apart.
  static std::atomic<unsigned> next{0x1001};
  char serial[16];
  std::snprintf(serial, sizeof serial, "%X", next++);
  const std::string base(name);
  const CertificateFiles files{dir_.file(base + ".pem"), dir_.file(base + ".key"),
                               dir_.file(base + "-chain.pem"), serial};
  const std::string csr = dir_.file(base + ".csr");
  std::vector<std::string> request = {"openssl", "req", "-newkey"};
  if (rsa) {
    request.push_back("rsa:2048");
  } else {
    request.insert(request.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  request.insert(request.end(), {"-nodes", "-keyout", files.key, "-out", csr, "-subj",
                                 "/CN=" + std::string(commonName)});
  if (!altNames.empty()) {
    request.insert(request.end(), {"-addext", "subjectAltName=" + std::string(altNames)});
  }
  mustRun(request);
  mustRun({"openssl", "x509", "-req", "-in", csr, "-CA", certificate_, "-CAkey", key_,
           "-set_serial", std::string("0x") + serial, "-out", files.cert, "-days",
           std::to_string(days), "-copy_extensions", "copy"});
  writeFile(files.chain, readFile(files.cert) + readFile(certificate_));
  return files;
}

TestCertificates::TestCertificates(bool rsaLeaf)
    : leaf_(authority_.issue("leaf", kTestServerName, serviceNames(), rsaLeaf)) {}

CertificateFiles TestCertificates::issue(std::string_view name, int days) const {
  return authority_.issue(name, kTestServerName, serviceNames(), false, days);
}

}  // namespace testing_support
