// The service binary serving https with a certificate the test makes, to curl
// and openssl s_client.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/limits.h"
#include "support/external_process.h"
#include "support/lobby_requests.h"
#include "support/run_command.h"
#include "support/service_process.h"
#include "support/test_certificates.h"
#include "support/wire.h"

namespace {

using testing_support::CommandResult;
using testing_support::mustRun;
using testing_support::runCommand;
using testing_support::ServiceProcess;
using testing_support::TempDir;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
constexpr const char* kName = "lobby.test";

/// A test authority and an RSA leaf for lobby.test and 127.0.0.1 that it
/// signed. An RSA leaf, so that the suites refused for their key exchange
/// (RSA, DHE) could otherwise be chosen.
struct Certificates {
  testing_support::TestAuthority authority;
  const TempDir& dir = authority.dir();
  std::string ca = authority.certificate();
  testing_support::CertificateFiles leaf =
      authority.issue("leaf", kName, std::string("DNS:") + kName + ",IP:127.0.0.1", true);
  std::string chain = leaf.chain;  // the leaf, then the authority
  std::string key = leaf.key;
};

/// The service on a free port of 127.0.0.1, speaking TLS with the test's
/// certificate.
class TlsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = std::make_unique<Certificates>(); }
  static void TearDownTestSuite() { certificates_.reset(); }

  void SetUp() override {
    service_ = std::make_unique<ServiceProcess>(
        kBinary, std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_),
                                          "--threads", "2", "--tls-cert", certificates_->chain,
                                          "--tls-key", certificates_->key});
    ASSERT_TRUE(service_->waitUntilListening(port_)) << service_->err();
  }

  std::string origin() const {
    return std::string("https://") + kName + ":" + std::to_string(port_);
  }

  /// curl to the service by its name, trusting the test's authority only.
  CommandResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "curl",      "-sS",
        "--cacert",  certificates_->ca,
        "--resolve", std::string(kName) + ":" + std::to_string(port_) + ":127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, std::chrono::seconds(30));
  }

  /// openssl s_client to the service, naming it by SNI, with `args`; it sends
  /// `request` (if any) once the handshake is done and reads to the close.
  CommandResult sClient(const std::vector<std::string>& args, const std::string& request = "") {
    std::string command =
        "printf '" + request +
        "' | openssl s_client -ign_eof -connect 127.0.0.1:" + std::to_string(port_) +
        " -servername " + kName + " -CAfile " + certificates_->ca;
    for (const std::string& a : args) command += " " + a;
    return runCommand({"sh", "-c", command}, std::chrono::seconds(30));
  }

  static std::unique_ptr<Certificates> certificates_;
  unsigned short port_ = testing_support::freePort();
  std::unique_ptr<ServiceProcess> service_;
};

std::unique_ptr<Certificates> TlsService::certificates_;

/// A request that the lobby answers 404, and the close after it.
constexpr const char* kCloseRequest =
    "GET /nothing-here HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n";

TEST_F(TlsService, CreatesAndJoinsOverHttpsWithCurl) {
  const CommandResult created =
      curl({"-w", "\n%{http_code} %{http_version}", "-d", R"({"username":"ann","gamename":"g"})",
            origin() + "/tavlora/creategame"});
  ASSERT_EQ(created.exitStatus, 0) << created.errors;
  const std::string body = created.output.substr(0, created.output.find('\n'));
  EXPECT_EQ(created.output.substr(body.size()), "\n200 1.1");
  const std::string token = testing_support::tokenOf(body);
  ASSERT_EQ(token.size(), 32u) << body;

  // Two joins on one kept-alive connection.
  const CommandResult joined =
      curl({"-w", "\n%{num_connects}\n", "-d", R"({"token":")" + token + "\"}",
            origin() + "/tavlora/joingame", origin() + "/tavlora/joingame"});
  ASSERT_EQ(joined.exitStatus, 0) << joined.errors;
  EXPECT_EQ(joined.output, body + "\n1\n" + body + "\n0\n");
}

TEST_F(TlsService, HandshakesWithTls13AndAlpnAndResumesSessions) {
  const CommandResult first = sClient(
      {"-alpn", "http/1.1", "-sess_out", certificates_->dir.file("session13")}, kCloseRequest);
  EXPECT_NE(first.output.find("New, TLSv1.3, Cipher is TLS_"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("ALPN protocol: http/1.1"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Verify return code: 0 (ok)"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("HTTP/1.1 404 Not Found"), std::string::npos) << first.output;

  // Resumed: by a TLS 1.3 ticket, a TLS 1.2 ticket and the TLS 1.2 session cache.
  struct Resume {
    std::vector<std::string> args;
    std::string reused;
  };
  const Resume resumes[] = {
      {{}, "Reused, TLSv1.3"},
      {{"-tls1_2"}, "Reused, TLSv1.2"},
      {{"-tls1_2", "-no_ticket"}, "Reused, TLSv1.2"},
  };
  int n = 0;
  for (const Resume& r : resumes) {
    const std::string session = certificates_->dir.file("session" + std::to_string(n++));
    std::vector<std::string> out = r.args;
    out.insert(out.end(), {"-sess_out", session});
    sClient(out, kCloseRequest);
    std::vector<std::string> in = r.args;
    in.insert(in.end(), {"-sess_in", session});
    const CommandResult again = sClient(in, kCloseRequest);
    EXPECT_NE(again.output.find(r.reused), std::string::npos) << r.reused << "\n" << again.output;
  }
}

TEST_F(TlsService, RefusesOldProtocolsAndWeakSuites) {
  struct Refused {
    std::vector<std::string> args;
    std::string alert;
  };
  const Refused cases[] = {
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "alert protocol version"},
      // CBC; RSA key exchange; finite-field DHE.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, "alert handshake failure"},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, "alert handshake failure"},
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, "alert handshake failure"},
  };
  for (const Refused& c : cases) {
    const CommandResult result = sClient(c.args);
    EXPECT_NE(result.exitStatus, 0) << c.args.back();
    EXPECT_NE(result.errors.find(c.alert), std::string::npos) << c.args.back() << "\n"
                                                              << result.errors;
  }
}

TEST_F(TlsService, AnswersPlainHttpWithA400ThatSaysToUseHttps) {
  testing_support::WireClient client(port_);
  client.send(testing_support::createRequest("ann", "g"));
  EXPECT_EQ(client.readToClose(),
            "HTTP/1.1 400 Bad Request\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 59\r\n"
            "Connection: close\r\n"
            "\r\n"
            "400 Bad Request: this port speaks https; use https:// URLs\n");
}

TEST_F(TlsService, ClosesASilentOrHalfHelloConnectionWithinTheHandshakeTimeout) {
  testing_support::WireClient silent(port_);
  testing_support::WireClient halfHello(port_);
  // A handshake record of 512 bytes, a ClientHello, of which only the start comes.
  halfHello.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.closedByPeer(std::chrono::seconds(1)));
  // The loop's sweep looks at the deadlines once a second, in whole seconds.
  const auto limit = std::chrono::seconds(http::kHandshakeTimeoutSeconds + 3);
  EXPECT_TRUE(silent.closedByPeer(std::chrono::duration_cast<std::chrono::milliseconds>(
      limit - (std::chrono::steady_clock::now() - start))));
  EXPECT_TRUE(halfHello.closedByPeer(std::chrono::seconds(2)));

  // The service goes on serving.
  const CommandResult after = curl({"-o", "/dev/null", "-w", "%{http_code}", origin() + "/x"});
  EXPECT_EQ(after.output, "404") << after.errors;
}

// A pair that cannot serve ends the process before it starts: status 1 and
// one line that names the file at fault.
TEST(TlsStartUp, APairThatCannotServeEndsTheServiceWithStatusOne) {
  const Certificates good;
  TempDir dir("tavlora-tls-bad");
  const std::string absent = dir.file("absent.pem");
  const std::string text = dir.file("text.pem");
  testing_support::writeFile(text, "not a PEM file\n");
  const std::string otherKey = dir.file("other.key");
  mustRun({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           otherKey});
  struct Case {
    std::string cert;
    std::string key;
    std::string named;  // the file the line names
    std::string why;
  };
  const Case cases[] = {
      {absent, good.key, absent, "No such file or directory"},
      {good.chain, absent, absent, "No such file or directory"},
      {dir.path(), good.key, dir.path(), "no certificate"},  // a folder
      {text, good.key, text, "no certificate"},
      {good.chain, text, text, "no private key"},
      {good.chain, good.chain, good.chain, "no private key"},  // a certificate where the key goes
      {good.chain, otherKey, otherKey, "does not match the certificate"},
  };
  for (const Case& c : cases) {
    ServiceProcess service(kBinary,
                           {"--listen", "127.0.0.1:" + std::to_string(testing_support::freePort()),
                            "--tls-cert", c.cert, "--tls-key", c.key});
    const int status = service.wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.named;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.named;
    EXPECT_EQ(service.out(), "") << "nothing started: " << c.named;
    const std::string err = service.err();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

TEST(TlsStartUp, OneOfThePairAloneIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--tls-cert", "cert.pem"},
      {"--tls-key", "key.pem"},
      {"--tls-cert", "", "--tls-key", "key.pem"},
  };
  for (const auto& args : cases) {
    ServiceProcess service(kBinary, args);
    const int status = service.wait();
    ASSERT_TRUE(WIFEXITED(status)) << args.front();
    EXPECT_EQ(WEXITSTATUS(status), 2) << args.front();
    const std::string err = service.err();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find("--help"), std::string::npos) << err;
  }
}

}  // namespace
