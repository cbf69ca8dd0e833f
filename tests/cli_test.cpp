// The service binary started with command-line options, on free ports.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/external_process.h"
#include "support/service_process.h"
#include "support/wire.h"

namespace {

using testing_support::freePort;
using testing_support::ServiceProcess;

constexpr const char* kBinary = TAVLORA_SERVER_BINARY;

std::string listenArg(unsigned short port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(CommandLine, ServesOnTheGivenAddressWithTheGivenLoops) {
  const unsigned short port = freePort();
  ServiceProcess service(kBinary, {"--listen", listenArg(port), "--threads", "2"});
  ASSERT_TRUE(service.waitUntilListening(port)) << service.err();
  EXPECT_EQ(service.out(), "Starting Tavlora Server\n");

  const std::string created = testing_support::replyBody(testing_support::exchange(
      port, post("/tavlora/creategame", R"({"username":"ann","gamename":"g"})")));
  ASSERT_EQ(created.size(), 72u + 3 + 1) << created;
  const std::string token = created.substr(10, 32);
  const std::string joined = testing_support::replyBody(
      testing_support::exchange(port, post("/tavlora/joingame", R"({"token":")" + token + "\"}")));
  EXPECT_EQ(joined, created);
}

TEST(CommandLine, UsageErrorsStartNothingAndEndWithStatusTwo) {
  const unsigned short port = freePort();
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--listen", listenArg(port), "--threads", "none"},
      {"--listen", "nowhere"},
      {"--registry", "mysql://db:3306"},
      {"--max-registry-bytes", "1M"},
      {"--registry", "redis://127.0.0.1:6379", "--max-registry-bytes", "64M"},
      {"--registry-password-file", "/nonexistent/password"},
      // Two passwords: the URL's and the file's, which is not even read.
      {"--registry", "redis://:in-url@127.0.0.1:6379", "--registry-password-file",
       "/nonexistent/password"},
      {"--metrics-listen", listenArg(freePort()), "--admin-listen", listenArg(freePort())},
      // TLS to Redis needs a URL that speaks it; no file is read first.
      {"--registry-ca", "/nonexistent/ca.pem"},
      {"--registry", "redis://127.0.0.1:6379", "--registry-ca", "/nonexistent/ca.pem"},
      {"--registry", "redis-cluster://127.0.0.1:7000", "--registry-cert", "/nonexistent/c.pem",
       "--registry-key", "/nonexistent/k.pem"},
  };
  for (const auto& args : cases) {
    ServiceProcess service(kBinary, args);
    const int status = service.wait();
    ASSERT_TRUE(WIFEXITED(status)) << args.front();
    EXPECT_EQ(WEXITSTATUS(status), 2) << args.front();
    EXPECT_EQ(service.out(), "") << "nothing started: " << args.front();
    const std::string err = service.err();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find("--help"), std::string::npos) << err;
  }
}

// The command line is right, but the password file it names cannot serve: one
// line naming the file and why, status 1, and nothing started.
TEST(CommandLine, APasswordFileThatCannotBeReadEndsTheServiceWithStatusOne) {
  testing_support::TempDir dir;
  const std::string empty = dir.file("empty");
  testing_support::writeFile(empty, "\n");
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("absent"), "No such file or directory"},
      {dir.path(), "cannot read"},  // a folder
      {empty, "is empty"},
  };
  for (const auto& [file, cause] : cases) {
    ServiceProcess service(kBinary, {"--listen", listenArg(freePort()), "--registry",
                                     "redis://127.0.0.1:6379", "--registry-password-file", file});
    const int status = service.wait();
    ASSERT_TRUE(WIFEXITED(status)) << file;
    EXPECT_EQ(WEXITSTATUS(status), 1) << file;
    EXPECT_EQ(service.out(), "") << "nothing started: " << file;
    const std::string err = service.err();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find("--registry-password-file: "), std::string::npos) << err;
    EXPECT_NE(err.find(file), std::string::npos) << err;
    EXPECT_NE(err.find(cause), std::string::npos) << err;
  }
}

TEST(CommandLine, AHeldAddressEndsTheServiceWithStatusOneAndTheCause) {
  const unsigned short port = freePort();
  ServiceProcess first(kBinary, {"--listen", listenArg(port), "--threads", "1"});
  ASSERT_TRUE(first.waitUntilListening(port)) << first.err();

  ServiceProcess second(kBinary, {"--listen", listenArg(port), "--threads", "1"});
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(second.out(), "Starting Tavlora Server\n");
  EXPECT_NE(second.err().find("listen tcp " + listenArg(port) + ": bind: "), std::string::npos)
      << second.err();
}

}  // namespace
