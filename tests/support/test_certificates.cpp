#include "support/test_certificates.h"

#include "support/run_command.h"

namespace testing_support {

TestAuthority::TestAuthority(std::string_view commonName)
    : certificate_(dir_.file("ca.pem")), key_(dir_.file("ca.key")) {
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key_, "-out", certificate_, "-days", "2", "-subj",
           "/CN=" + std::string(commonName)});
}

CertificateFiles TestAuthority::issue(std::string_view name, std::string_view commonName,
                                      std::string_view altNames, bool rsa) const {
  const std::string base(name);
  const CertificateFiles files{dir_.file(base + ".pem"), dir_.file(base + ".key"),
                               dir_.file(base + "-chain.pem")};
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
           "-CAcreateserial", "-out", files.cert, "-days", "2", "-copy_extensions", "copy"});
  writeFile(files.chain, readFile(files.cert) + readFile(certificate_));
  return files;
}

}  // namespace testing_support
