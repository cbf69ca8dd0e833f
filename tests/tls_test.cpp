// The service binary serving https with a certificate the test makes, to curl
// and openssl s_client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/limits.h"
#include "support/external_process.h"
#include "support/lobby_requests.h"
#include "support/run_command.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using testing_support::CommandResult;
using testing_support::runCommand;
using testing_support::ServiceProcess;
using testing_support::TempDir;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
constexpr const char* kName = "lobby.test";

/// Runs `argv` and fails the test unless it exits with 0.
CommandResult mustRun(const std::vector<std::string>& argv) {
  CommandResult result = runCommand(argv, std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << argv.front() << " " << argv.at(1) << ": " << result.errors;
  return result;
}

/// A test authority and an RSA leaf for lobby.test and 127.0.0.1 that it signed,
/// made in a temporary folder with the openssl CLI.
struct Certificates {
  TempDir dir{"tavlora-tls"};
  std::string ca = dir.file("ca.pem");
  std::string chain = dir.file("chain.pem");  // the leaf, then the authority
  std::string key = dir.file("leaf.key");

  Certificates() {
    const std::string caKey = dir.file("ca.key");
    const std::string csr = dir.file("leaf.csr");
    const std::string leaf = dir.file("leaf.pem");
    mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", caKey, "-out", ca, "-days", "2", "-subj", "/CN=Tavlora test CA"});
    // An RSA leaf, so that the suites refused for their key exchange (RSA,
    // DHE) could otherwise be chosen.
    mustRun({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", std::string("/CN=") + kName, "-addext",
             std::string("subjectAltName=DNS:") + kName + ",IP:127.0.0.1"});
    mustRun({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
             "-out", leaf, "-days", "2", "-copy_extensions", "copy"});
    testing_support::writeFile(chain,
                               testing_support::readFile(leaf) + testing_support::readFile(ca));
  }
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

/// A blocking TLS client on one connection, for exchanges that curl cannot
/// time: records sent with pauses between them, bursts of pipelined requests.
class TlsClient {
 public:
  explicit TlsClient(unsigned short port) {
    context_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};  // a lost reply fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(context_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  /// Sends `bytes` in one SSL_write: one record, or more past 16 KiB.
  bool send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  /// The next whole reply (head and Content-Length body), or "" when none comes.
  std::string readReply() {
    for (;;) {
      const std::size_t end = buffered_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto length =
            testing_support::headerOf(buffered_.substr(0, end + 4), "Content-Length");
        const std::size_t size = end + 4 + (length ? std::stoul(*length) : 0);
        if (buffered_.size() >= size) {
          std::string reply = buffered_.substr(0, size);
          buffered_.erase(0, size);
          return reply;
        }
      }
      char chunk[16384];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

// An idle TLS connection gives its stream's buffers back and builds them
// again when bytes come: no byte of a request may be lost on the way, be it
// sent after a pause, in pieces, or in a burst larger than a record.
TEST_F(TlsService, KeptAliveConnectionServesRequestsAfterPausesInPiecesAndInBursts) {
  TlsClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(testing_support::createRequest("ann", "g")));
  const std::string created = client.readReply();
  ASSERT_EQ(testing_support::statusOf(created), 200) << created;
  const std::string token = testing_support::tokenOf(created.substr(created.find("\r\n\r\n") + 4));
  const std::string join = testing_support::joinRequest(token);

  struct Step {
    const char* what;
    std::chrono::milliseconds pauseBefore;
    std::vector<std::string> records;  // sent one after the other, 50 ms apart
    int replies;
  };
  std::string burst;
  for (int i = 0; i < 120; ++i) burst += join;  // about 30 KiB: two records at once
  const std::size_t third = join.size() / 3;
  const Step steps[] = {
      {"after a pause", std::chrono::milliseconds(300), {join}, 1},
      {"in three records",
       std::chrono::milliseconds(100),
       {join.substr(0, third), join.substr(third, third), join.substr(2 * third)},
       1},
      {"a pipelined burst past a record", std::chrono::milliseconds(100), {burst}, 120},
      {"two requests in one record", std::chrono::milliseconds(0), {join + join}, 2},
      {"after the burst and a pause", std::chrono::milliseconds(300), {join}, 1},
  };
  for (const Step& step : steps) {
    std::this_thread::sleep_for(step.pauseBefore);
    for (std::size_t i = 0; i < step.records.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(client.send(step.records[i])) << step.what;
    }
    for (int i = 0; i < step.replies; ++i) {
      const std::string reply = client.readReply();
      ASSERT_EQ(testing_support::statusOf(reply), 200) << step.what << ", reply " << i;
    }
  }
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
