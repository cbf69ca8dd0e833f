// nginx terminating TLS in front of the plain service binary with the README's
// recipe (examples/nginx/tavlora-https.conf), run by
// tests/support/nginx_tls_front.sh with a certificate the test makes: creates
// and joins over https with curl --cacert, the cross-origin headers as the
// service sent them, and one kept connection to the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/external_process.h"
#include "support/lobby_requests.h"
#include "support/run_command.h"
#include "support/service_process.h"
#include "support/test_certificates.h"
#include "support/wire.h"

namespace {

using testing_support::CommandResult;
using testing_support::ExternalProcess;
using testing_support::TempDir;
using testing_support::TestCertificates;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;
constexpr const char* kSource = TAVLORA_SOURCE_DIR;
constexpr const char* kName = testing_support::kTestServerName;
constexpr const char* kOrigin = "https://game.test";

bool nginxInstalled() {
  return testing_support::runCommand({"sh", "-c", "test -x /usr/sbin/nginx"}).exitStatus == 0;
}

/// A reply as curl saw it: the status, the header fields (names in lower
/// case; repeated fields joined by ", ") and the body.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

/// The reply in curl's `--include` output: the last head (after any 100
/// Continue), then the body.
Reply parseIncluded(const std::string& text) {
  Reply reply;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) return reply;
    std::istringstream head(text.substr(at, end - at));
    std::string line;
    std::getline(head, line);
    reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    reply.headers.clear();
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      auto [it, added] = reply.headers.emplace(name, value);
      if (!added) it->second += ", " + value;
    }
    at = end + 4;
    if (reply.status != 100) break;
  }
  reply.body = text.substr(at);
  return reply;
}

/// The cross-origin fields of a reply, and Vary, which a cache in between must keep.
std::map<std::string, std::string> crossOriginFields(const Reply& reply) {
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : reply.headers) {
    if (name.rfind("access-control-", 0) == 0 || name == "vary") fields[name] = value;
  }
  return fields;
}

/// The plain service on free ports with its admin listener, and nginx in
/// front of it speaking TLS on a free port with the test's certificate.
class NginxTlsFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nginxInstalled()) return;
    certificates_ = std::make_unique<TestCertificates>();
    service_ =
        std::make_unique<testing_support::ServiceOnFreePorts>(kBinary, std::vector<std::string>{});
    if (!service_->process->waitUntilListening(service_->port)) {
      FAIL() << "the service did not start: " << service_->process->err();
    }
    dir_ = std::make_unique<TempDir>("tavlora-nginx-tls");
    port_ = testing_support::freePort();
    nginx_ = std::make_unique<ExternalProcess>(testing_support::ProcessOptions{
        {std::string(kSource) + "/tests/support/nginx_tls_front.sh", dir_->file("nginx"),
         std::to_string(port_), kName, certificates_->leaf().chain, certificates_->leaf().key,
         std::to_string(service_->port)},
        dir_->path(),
        dir_->file("front.log")});
    if (!nginx_->waitForPort(port_, std::chrono::seconds(30))) {
      FAIL() << "nginx did not start as the TLS front:\n"
             << nginx_->log() << testing_support::readFile(dir_->file("nginx/error.log"));
    }
  }

  static void TearDownTestSuite() {
    nginx_.reset();
    dir_.reset();
    service_.reset();
    certificates_.reset();
  }

  void SetUp() override {
    if (!nginxInstalled()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
    ASSERT_TRUE(nginx_ && nginx_->running()) << "no TLS front";
  }

  static std::string frontUrl(const std::string& path) {
    return std::string("https://") + kName + ":" + std::to_string(port_) + path;
  }
  static std::string serviceUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(service_->port) + path;
  }

  /// One curl request to `url` (through the front, by its name and with the
  /// test's authority only), with the extra `args`.
  static Reply curl(const std::string& url, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "curl",
        "-sS",
        "--include",
        "--cacert",
        certificates_->ca(),
        "--resolve",
        std::string(kName) + ":" + std::to_string(port_) + ":127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const CommandResult result = testing_support::runCommand(argv, std::chrono::seconds(30));
    EXPECT_EQ(result.exitStatus, 0) << url << ": " << result.errors;
    return parseIncluded(result.output);
  }

  static Reply post(const std::string& url, const std::string& body) {
    return curl(url, {"-H", std::string("Origin: ") + kOrigin, "-H",
                      "Content-Type: application/json", "--data-binary", body});
  }

  static std::optional<double> serviceMetric(const std::string& series) {
    const std::string page = testing_support::replyBody(
        testing_support::exchange(service_->metricsPort, testing_support::getRequest("/metrics")));
    return testing_support::sampleOf(page, series);
  }

  static std::unique_ptr<TestCertificates> certificates_;
  static std::unique_ptr<testing_support::ServiceOnFreePorts> service_;
  static std::unique_ptr<TempDir> dir_;
  static unsigned short port_;
  static std::unique_ptr<ExternalProcess> nginx_;
};

std::unique_ptr<TestCertificates> NginxTlsFront::certificates_;
std::unique_ptr<testing_support::ServiceOnFreePorts> NginxTlsFront::service_;
std::unique_ptr<TempDir> NginxTlsFront::dir_;
unsigned short NginxTlsFront::port_ = 0;
std::unique_ptr<ExternalProcess> NginxTlsFront::nginx_;

TEST_F(NginxTlsFront, CreatesAndJoinsOverHttps) {
  const Reply created =
      post(frontUrl("/tavlora/creategame"), R"({"username":"ann","gamename":"friday night"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string token = testing_support::tokenOf(created.body);
  ASSERT_EQ(token.size(), 32u) << created.body;
  EXPECT_EQ(created.body,
            R"({"token":")" + token + R"(","username":"ann","gamename":"friday night"})");

  const Reply joined = post(frontUrl("/tavlora/joingame"), R"({"token":")" + token + "\"}");
  EXPECT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body, created.body);
  // The game is the service's: asked directly, it answers the same.
  EXPECT_EQ(post(serviceUrl("/tavlora/joingame"), R"({"token":")" + token + "\"}").body,
            created.body);
}

TEST_F(NginxTlsFront, PassesTheCrossOriginHeadersThroughUnchanged) {
  struct Case {
    const char* what;
    const char* path;
    std::vector<std::string> args;
  };
  const std::string origin = std::string("Origin: ") + kOrigin;
  const Case cases[] = {
      {"preflight",
       "/tavlora/creategame",
       {"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: POST", "-H",
        "Access-Control-Request-Headers: content-type"}},
      {"preflight of a header outside the policy",
       "/tavlora/creategame",
       {"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: POST", "-H",
        "Access-Control-Request-Headers: x-token"}},
      {"create",
       "/tavlora/creategame",
       {"-H", origin, "-H", "Content-Type: application/json", "--data-binary",
        R"({"username":"u","gamename":"g"})"}},
      {"join of no game",
       "/tavlora/joingame",
       {"-H", origin, "-H", "Content-Type: application/json", "--data-binary",
        R"({"token":"NoGameHasThisTokenAtAllNoGameXyz"})"}},
  };
  for (const Case& c : cases) {
    const Reply direct = curl(serviceUrl(c.path), c.args);
    const Reply front = curl(frontUrl(c.path), c.args);
    EXPECT_EQ(front.status, direct.status) << c.what;
    EXPECT_FALSE(crossOriginFields(direct).empty()) << c.what;
    EXPECT_EQ(crossOriginFields(front), crossOriginFields(direct)) << c.what;
    EXPECT_EQ(front.headers.at("content-type"), direct.headers.at("content-type")) << c.what;
  }
}

TEST_F(NginxTlsFront, KeepsItsConnectionToTheServiceOpenAcrossClients) {
  // Each curl is a client connection of its own to nginx; nginx's one worker
  // sends all of them over one kept connection to the service.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post(frontUrl("/tavlora/joingame"), R"({"token":"x"})").status, 200);
  }
  const bool one = testing_support::waitUntil(std::chrono::seconds(5), [] {
    return serviceMetric("tavlora_http_open_connections") == 1.0;
  });
  EXPECT_TRUE(one) << "open connections to the service: "
                   << serviceMetric("tavlora_http_open_connections").value_or(-1);
}

// The README shows the recipe that these tests run, byte for byte.
TEST(NginxTlsRecipe, IsTheOneTheReadmeShows) {
  const std::string recipe =
      testing_support::readFile(std::string(kSource) + "/examples/nginx/tavlora-https.conf");
  ASSERT_FALSE(recipe.empty());
  const std::string readme = testing_support::readFile(std::string(kSource) + "/README.md");
  EXPECT_NE(readme.find("```nginx\n" + recipe + "```\n"), std::string::npos)
      << "README.md does not show examples/nginx/tavlora-https.conf as it is";
}

}  // namespace
