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

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/limits.h"
#include "http/tls.h"
#include "support/external_process.h"
#include "support/lobby_requests.h"
#include "support/run_command.h"
#include "support/sanitized.h"
#include "support/service_process.h"
#include "support/test_certificates.h"
#include "support/wire.h"

namespace {

using testing_support::CommandResult;
using testing_support::mustRun;
using testing_support::runCommand;
using testing_support::ServiceProcess;
using testing_support::TempDir;
using testing_support::TestCertificates;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
constexpr const char* kName = testing_support::kTestServerName;

/// The service on a free port of 127.0.0.1, speaking TLS with the test's
/// certificate.
class TlsService : public ::testing::Test {
 protected:
  // An RSA leaf, so that the suites refused for their key exchange (RSA,
  // DHE) could otherwise be chosen.
  static void SetUpTestSuite() { certificates_ = std::make_unique<TestCertificates>(true); }
  static void TearDownTestSuite() { certificates_.reset(); }

  void SetUp() override {
    service_ = std::make_unique<ServiceProcess>(
        kBinary,
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--threads", "2",
                                 "--tls-cert", certificates_->leaf().chain, "--tls-key",
                                 certificates_->leaf().key});
    ASSERT_TRUE(service_->waitUntilListening(port_)) << service_->err();
  }

  std::string origin() const {
    return std::string("https://") + kName + ":" + std::to_string(port_);
  }

  /// curl to the service by its name, trusting the test's authority only.
  CommandResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "curl",      "-sS",
        "--cacert",  certificates_->ca(),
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
        " -servername " + kName + " -CAfile " + certificates_->ca();
    for (const std::string& a : args) command += " " + a;
    return runCommand({"sh", "-c", command}, std::chrono::seconds(30));
  }

  static std::unique_ptr<TestCertificates> certificates_;
  unsigned short port_ = testing_support::freePort();
  std::unique_ptr<ServiceProcess> service_;
};

std::unique_ptr<TestCertificates> TlsService::certificates_;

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

// Node's fetch (undici, its own TLS client on OpenSSL) as a script would
// call the lobby: the cross-origin answer and the bodies as over plain http.
TEST_F(TlsService, NodeFetchCreatesAndJoins) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/tavlora/";
  const std::string script =
      "const post = (path, body) => fetch('" + url +
      "' + path, {method: 'POST', body: JSON.stringify(body),"
      " headers: {Origin: 'https://game.test'}});"
      "(async () => {"
      " const created = await post('creategame', {username: 'ann', gamename: 'g'});"
      " const record = await created.json();"
      " const joined = await post('joingame', {token: record.token});"
      " console.log(created.status, created.headers.get('access-control-allow-origin'));"
      " console.log(JSON.stringify(record) === await joined.text() ? 'same' : 'differs');"
      "})().catch((e) => { console.log(String(e.cause || e)); process.exit(1); });";
  const CommandResult result =
      runCommand({"env", "NODE_EXTRA_CA_CERTS=" + certificates_->ca(), "node", "-e", script},
                 std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  EXPECT_EQ(result.output, "200 *\nsame\n") << result.errors;
}

// An idle TLS connection gives its stream's buffers back and builds them
// again when bytes come: no byte of a request may be lost on the way, be it
// sent after a pause, in pieces, or in a burst larger than a record.
TEST_F(TlsService, KeptAliveConnectionServesRequestsAfterPausesInPiecesAndInBursts) {
  // Each send() is one SSL_write: one record, or more past 16 KiB.
  testing_support::WireClient client(port_, testing_support::WireTls{certificates_->ca()});
  client.send(testing_support::createRequest("ann", "g"));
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
      client.send(step.records[i]);
    }
    for (int i = 0; i < step.replies; ++i) {
      const std::string reply = client.readReply();
      ASSERT_EQ(testing_support::statusOf(reply), 200) << step.what << ", reply " << i;
    }
  }
}

TEST_F(TlsService, HandshakesWithTls13AndAlpnAndResumesSessions) {
  const CommandResult first = sClient(
      {"-alpn", "http/1.1", "-sess_out", certificates_->dir().file("session13")}, kCloseRequest);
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
    const std::string session = certificates_->dir().file("session" + std::to_string(n++));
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
  const TestCertificates certificates;
  const testing_support::CertificateFiles& good = certificates.leaf();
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

// The start-up warning and the gauge of a certificate that ends soon.
TEST(TlsExpiry, IsWarnedOfWithinAWeekAndExported) {
  struct Case {
    std::int64_t left;  // seconds from now to the certificate's end
    std::string said;   // "" for no warning
  };
  constexpr std::int64_t kNow = 1'800'000'000;
  const Case cases[] = {
      {-3600, "expired on 2027-01-15 07:00:00 UTC; clients refuse it"},
      {0, "expired on"},
      {1800, "expires on 2027-01-15 08:30:00 UTC, in less than an hour"},
      {3 * 3600, "in 3 hours"},
      {3 * 86400, "in 3 days; renew it and send SIGHUP"},
      {http::kTlsExpiryWarningSeconds, "in 7 days"},
      {http::kTlsExpiryWarningSeconds + 1, ""},
  };
  for (const Case& c : cases) {
    const std::string warning = http::tlsExpiryWarning("cert.pem", kNow + c.left, kNow);
    if (c.said.empty()) {
      EXPECT_EQ(warning, "") << c.left;
    } else {
      EXPECT_NE(warning.find("tls: the certificate in cert.pem "), std::string::npos) << warning;
      EXPECT_NE(warning.find(c.said), std::string::npos) << c.left << ": " << warning;
    }
  }

  // A certificate of three days: the line at start-up, and its end as a gauge.
  const TestCertificates certificates;
  const testing_support::CertificateFiles shortLived = certificates.issue("short", 3);
  const std::int64_t issued = std::time(nullptr);
  testing_support::ServiceOnFreePorts service(
      kBinary, {"--tls-cert", shortLived.chain, "--tls-key", shortLived.key});
  ASSERT_TRUE(service.process->waitUntilListening(service.metricsPort)) << service.process->err();
  EXPECT_NE(
      service.process->err().find("tls: the certificate in " + shortLived.chain + " expires on"),
      std::string::npos)
      << service.process->err();
  const std::string metrics = testing_support::replyBody(
      testing_support::exchange(service.metricsPort, testing_support::getRequest("/metrics")));
  const std::string name = "\ntavlora_tls_certificate_expiry_seconds ";
  const std::size_t at = metrics.find(name);
  ASSERT_NE(at, std::string::npos) << metrics;
  const double expiry = std::stod(metrics.substr(at + name.size()));
  EXPECT_NEAR(expiry, static_cast<double>(issued + 3 * 86400), 120.0);

  // A certificate good for a month says nothing.
  testing_support::ServiceOnFreePorts quiet(
      kBinary, {"--tls-cert", certificates.leaf().chain, "--tls-key", certificates.leaf().key});
  ASSERT_TRUE(quiet.process->waitUntilListening(quiet.metricsPort)) << quiet.process->err();
  EXPECT_EQ(quiet.process->err().find("tls: "), std::string::npos) << quiet.process->err();
}

// A new pair is read on SIGHUP while clients keep coming: new handshakes see
// the new certificate, a connection opened before goes on with the old one,
// and no request fails. A pair that cannot serve is refused with one line.
TEST(TlsRenewal, SighupRereadsThePairUnderLoad) {
  const TestCertificates certificates;
  const testing_support::CertificateFiles& first = certificates.leaf();
  const testing_support::CertificateFiles renewed = certificates.issue("renewed");
  const std::string cert = certificates.dir().file("live.pem");
  const std::string key = certificates.dir().file("live.key");
  testing_support::writeFile(cert, testing_support::readFile(first.chain));
  testing_support::writeFile(key, testing_support::readFile(first.key));
  const unsigned short port = testing_support::freePort();
  ServiceProcess service(kBinary, {"--listen", "127.0.0.1:" + std::to_string(port), "--threads",
                                   "2", "--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(service.waitUntilListening(port)) << service.err();
  const testing_support::WireTls tls{certificates.ca()};
  const auto serialOfANewConnection = [&] {
    return testing_support::WireClient(port, tls).peerSerial();
  };

  testing_support::WireClient before(port, tls);
  before.send(testing_support::createRequest("ann", "g"));
  const std::string created = before.readReply();
  ASSERT_EQ(testing_support::statusOf(created), 200) << created;
  const std::string join =
      testing_support::joinRequest(testing_support::tokenOf(testing_support::replyBody(created)));
  EXPECT_EQ(before.peerSerial(), first.serial);

  // Clients that each make a new connection for every join.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (!stop) {
        try {
          testing_support::WireClient client(port, tls);
          client.send(join);
          ++(testing_support::statusOf(client.readReply()) == 200 ? served : failed);
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  // Waits for the service's log to hold `line`, or `count` lines that say
  // a pair was refused.
  const auto waitForLine = [&service](const std::string& line, int refusals = 0) {
    const std::string refused = "; new connections go on with the certificate in use\n";
    const auto seen = [&] {
      const std::string err = service.err();
      int n = 0;
      for (std::size_t at = err.find(refused); at != std::string::npos;
           at = err.find(refused, at + 1)) {
        ++n;
      }
      return err.find(line) != std::string::npos && n >= refusals;
    };
    for (int i = 0; i < 200 && !seen(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return seen();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testing_support::writeFile(cert, testing_support::readFile(renewed.chain));
  testing_support::writeFile(key, testing_support::readFile(renewed.key));
  service.signal(SIGHUP);
  EXPECT_TRUE(waitForLine("tls: re-read " + cert + " and " + key)) << service.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (std::thread& t : load) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 0);
  EXPECT_EQ(serialOfANewConnection(), renewed.serial);
  // The connection from before goes on, with the certificate it began with.
  before.send(join);
  EXPECT_EQ(testing_support::replyBody(before.readReply()), testing_support::replyBody(created));
  EXPECT_EQ(before.peerSerial(), first.serial);

  // Pairs that cannot serve: the renewed pair stays in use.
  const std::string otherKey = certificates.issue("other").key;
  struct Broken {
    std::string what;
    std::string certText;
    std::string keyText;
    std::string said;
  };
  const Broken broken[] = {
      {"a key of another certificate", testing_support::readFile(renewed.chain),
       testing_support::readFile(otherKey), "does not match the certificate in " + cert},
      {"a key cut short", testing_support::readFile(renewed.chain),
       testing_support::readFile(renewed.key).substr(0, 60), "no private key in " + key},
      {"no certificate", "", testing_support::readFile(renewed.key), "no certificate in " + cert},
  };
  int refusals = 0;
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    testing_support::writeFile(cert, b.certText);
    testing_support::writeFile(key, b.keyText);
    service.signal(SIGHUP);
    EXPECT_TRUE(waitForLine(b.said, ++refusals)) << service.err();
    EXPECT_EQ(serialOfANewConnection(), renewed.serial);
  }
  ::unlink(key.c_str());
  service.signal(SIGHUP);
  EXPECT_TRUE(waitForLine("tls: cannot read " + key + ": No such file or directory", ++refusals))
      << service.err();
  EXPECT_EQ(serialOfANewConnection(), renewed.serial);
  EXPECT_TRUE(service.running());
}

// Clients that do not speak TLS as they should: each is closed, the bytes it
// makes the service hold stay within what its connection is charged, and the
// service serves others meanwhile.
TEST_F(TlsService, HostileClientsAreClosedWhileOthersAreServed) {
  // Bytes that are no ClientHello, after a first byte that says handshake.
  testing_support::WireClient garbage(port_, std::nullopt);
  garbage.send(std::string("\x16\x03\x01\x00\x10") + std::string(16, '\xee'));
  // A fatal alert record, then the close.
  EXPECT_EQ(garbage.readToClose(std::chrono::seconds(3)).substr(0, 1), "\x15");

  // A renegotiation asked for over TLS 1.2 ("R" to s_client) is refused;
  // the service goes on.
  const CommandResult renegotiated = runCommand(
      {"sh", "-c",
       "printf 'R\\n' | openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(port_) +
           " -servername " + kName + " -CAfile " + certificates_->ca() + " 2>&1"},
      std::chrono::seconds(30));
  EXPECT_NE(renegotiated.output.find("RENEGOTIATING"), std::string::npos) << renegotiated.output;
  EXPECT_NE(renegotiated.output.find("no renegotiation"), std::string::npos) << renegotiated.output;

  // A flood of handshakes that never finish.
  const std::size_t before = testing_support::statusBytes(service_->pid(), "VmRSS:");
  constexpr int kFlood = 200;
  std::vector<std::unique_ptr<testing_support::WireClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<testing_support::WireClient>(port_, std::nullopt));
    flood.back()->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  }
  const auto start = std::chrono::steady_clock::now();
  const CommandResult served = curl({"-o", "/dev/null", "-w", "%{http_code}", origin() + "/x"});
  EXPECT_EQ(served.output, "404") << served.errors;
  const std::size_t during = testing_support::statusBytes(service_->pid(), "VmRSS:");
  if (!testing_support::kSanitized) {
    EXPECT_LE(during - std::min(during, before),
              kFlood * (http::kConnectionAllowanceBytes + http::kTlsStateBytes))
        << "each handshaking connection holds more than it is charged";
  }
  const auto limit = std::chrono::seconds(http::kHandshakeTimeoutSeconds + 3);
  for (auto& client : flood) {
    EXPECT_TRUE(client->closedByPeer(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(limit - (std::chrono::steady_clock::now() - start),
                 std::chrono::steady_clock::duration(std::chrono::milliseconds(100))))));
  }
  const CommandResult after = curl({"-o", "/dev/null", "-w", "%{http_code}", origin() + "/x"});
  EXPECT_EQ(after.output, "404") << after.errors;
}

}  // namespace
