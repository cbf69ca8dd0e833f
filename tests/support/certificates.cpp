#include "support/certificates.h"

#include "support/run_command.h"

namespace testing_support {

Certificates::Certificates(const std::vector<std::string>& names) {
  const std::string caKey = dir.file("ca.key");
  const std::string csr = dir.file("leaf.csr");
  const std::string leaf = dir.file("leaf.pem");
  std::string altNames;
  for (const std::string& name : names) altNames += "DNS:" + name + ",";
  altNames += "IP:127.0.0.1";
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", caKey, "-out", ca, "-days", "2", "-subj", "/CN=Tavlora test CA"});
  // An RSA leaf, so that the suites refused for their key exchange (RSA,
  // DHE) could otherwise be chosen.
  mustRun({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
           "/CN=" + names.at(0), "-addext", "subjectAltName=" + altNames});
  mustRun({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
           "-out", leaf, "-days", "2", "-copy_extensions", "copy"});
  writeFile(chain, readFile(leaf) + readFile(ca));
}

}  // namespace testing_support
