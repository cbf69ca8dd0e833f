// The service out of descriptors: a child process runs the whole stack with
// its open-file limit (soft and hard) lowered, and gets more connections than
// it has descriptors. Accepting must fail with logged, backed-off retries,
// the connections it holds must still be served, the process must not exit,
// and new connections must be served again once the others close.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cors/cors.h"
#include "endpoints.h"
#include "gamemanagment.h"
#include "host/open_files.h"
#include "http/router.h"
#include "http/server.h"
#include "support/forked_server.h"
#include "support/test_server.h"
#include "support/wire.h"

using testing_support::replyBody;
using testing_support::WireClient;

namespace {

/// Descriptors the child may hold: its loops and listener take about ten.
constexpr rlim_t kDescriptorLimit = 48;
/// More connections than that.
constexpr int kConnections = 120;
/// A zone with an odd offset, so that a time stamp in another zone shows.
constexpr const char* kZone = "Asia/Kathmandu";

/// The service on a free port in a child process with few descriptors; its
/// standard error comes back through a pipe.
class LimitedServer : public testing_support::ForkedServer {
 public:
  LimitedServer() : ForkedServer(serve, true) {}

 private:
  // In the child: lower both limits, then run the service as the entry point does.
  [[noreturn]] static void serve(int portFd) {
    setenv("TZ", kZone, 1);
    const rlimit limit{kDescriptorLimit, kDescriptorLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    signal(SIGPIPE, SIG_IGN);
    host::raiseOpenFileLimit();  // as the entry point does; the hard limit holds it
    static http::Router mux;
    addLobbyEndpoints(mux);
    static const http::Handler corsHandler = cors::wrap(mux.handler());
    http::ServerOptions options;
    options.port = 0;
    options.overload = testing_support::kServiceOverload;
    options.threads = 2;
    static http::Server server(corsHandler, options);
    std::string error;
    if (!server.listen(error)) _exit(4);
    testing_support::reportPort(portFd, server.port());
    server.serve();
    _exit(6);
  }
};

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

/// Creates a game on `client` and joins it on the same connection; the
/// token, or "" when either reply is not the expected one.
std::string createAndJoin(WireClient& client, std::string_view user) {
  const std::string body = "{\"username\":\"" + std::string(user) + "\",\"gamename\":\"limits\"}";
  client.send(post("/tavlora/creategame", body));
  const std::string created = replyBody(client.readReply(std::chrono::seconds(10)));
  if (created.size() < 42 || created.compare(0, 10, "{\"token\":\"") != 0) return "";
  const std::string token = created.substr(10, 32);
  client.send(post("/tavlora/joingame", "{\"token\":\"" + token + "\"}"));
  const std::string joined = replyBody(client.readReply(std::chrono::seconds(10)));
  const std::string expected = "{\"token\":\"" + token + "\",\"username\":\"" + std::string(user) +
                               "\",\"gamename\":\"limits\"}";
  return created == expected && joined == expected ? token : "";
}

/// The local time in `kZone` as the log prefix writes it, minutes only.
std::string zoneMinute(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &tm);
  return text;
}

struct AcceptError {
  std::string minute;  // "2006/01/02 15:04"
  std::string pause;   // "5ms", ..., "1s"
};

/// Parses "<date> <time> http: Accept error: ...too many open files...; retrying in <pause>".
bool parseAcceptError(const std::string& line, AcceptError& out) {
  static const std::regex kLine(
      R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}):\d{2} http: Accept error: accept tcp \S+: (.*); retrying in (\d+ms|1s)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return false;
  std::string cause = m[2];
  for (char& c : cause) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (cause.find("too many open files") == std::string::npos) return false;
  out.minute = m[1];
  out.pause = m[3];
  return true;
}

TEST(DescriptorLimit, AcceptFailuresBackOffAndTheServiceRecovers) {
  LimitedServer server;  // forked before this process loads any zone
  ASSERT_NE(server.port(), 0) << "the limited server did not start";
  setenv("TZ", kZone, 1);
  tzset();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first exhaustion" : "second exhaustion");
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      try {
        clients.push_back(std::make_unique<WireClient>(server.port()));
      } catch (const std::exception&) {
        FAIL() << "connection " << i << " refused; the service is "
               << (server.running() ? "running" : "gone");
      }
    }
    // The first connection was accepted before the descriptors ran out and
    // is still served while they are out.
    EXPECT_NE(createAndJoin(*clients.front(), "held"), "");

    // Each failed accept is logged; the pause starts at 5 ms and doubles to 1 s.
    // After a successful accept it starts over.
    const std::vector<std::string> pauses =
        round == 0 ? std::vector<std::string>{"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                              "160ms", "320ms", "640ms", "1s",   "1s"}
                   : std::vector<std::string>{"5ms", "10ms", "20ms"};
    for (const std::string& pause : pauses) {
      const std::string line = server.nextLine();
      AcceptError e;
      ASSERT_TRUE(parseAcceptError(line, e)) << "not an accept error line: " << line;
      EXPECT_EQ(e.pause, pause) << line;
      // Local time of the process's zone, even though the zone was first
      // needed when no file could be opened.
      const std::time_t now = std::time(nullptr);
      EXPECT_TRUE(e.minute == zoneMinute(now) || e.minute == zoneMinute(now - 60))
          << line << " (local time now " << zoneMinute(now) << ")";
    }
    EXPECT_TRUE(server.running()) << "the service exited while out of descriptors";

    clients.clear();
    // Every descriptor is given back: a new connection is accepted and served
    // once the current pause is over.
    {
      WireClient fresh(server.port());
      EXPECT_NE(createAndJoin(fresh, "fresh"), "");
    }  // closed before the next round, so that its descriptor is free by then
    EXPECT_TRUE(server.running());
    // Retries stop once accepting works: no more lines (the backlog of closed
    // connections is drained quickly).
    std::string line;
    while (!(line = server.nextLine(std::chrono::milliseconds(1500))).empty()) {
      AcceptError e;
      EXPECT_TRUE(parseAcceptError(line, e)) << "unexpected diagnostic: " << line;
    }
  }
}

}  // namespace
