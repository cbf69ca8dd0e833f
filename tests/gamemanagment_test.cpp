// The create and join endpoints over a socket, served through the same stack as
// the service: the router with both routes, behind the cross-origin layer.

#include "gamemanagment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cors/cors.h"
#include "endpoints.h"
#include "http/router.h"
#include "registry/memory_store.h"
#include "support/test_server.h"
#include "support/wire.h"

namespace {

using namespace std::literals;
using testing_support::exchange;
using testing_support::maskDate;
using testing_support::replyBody;
using testing_support::WireClient;

constexpr std::string_view kCreate = "/tavlora/creategame";
constexpr std::string_view kJoin = "/tavlora/joingame";
constexpr std::string_view kJsonError = R"({"state":"json_error"})";
constexpr std::string_view kNotFound = R"({"state":"game_notfound_error"})";
constexpr std::string_view kTokenPrefix = R"({"token":")";

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  std::string request = "POST ";
  request.append(path);
  request += " HTTP/1.1\r\nHost: lobby\r\n";
  request.append(extra);
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  return request;
}

bool isToken(std::string_view text) {
  return text.size() == kTokenLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// The token of the game record in `text`, or "" when `text` holds no record
// that begins with a well-formed token.
std::string tokenOf(std::string_view text) {
  const std::size_t at = text.find(kTokenPrefix);
  if (at == std::string_view::npos) return {};
  const std::string_view token = text.substr(at + kTokenPrefix.size(), kTokenLength);
  if (!isToken(token) || text.substr(at + kTokenPrefix.size() + kTokenLength, 1) != "\"") return {};
  return std::string(token);
}

// `text` with the token of its game record replaced by "<token>"; left as it
// is when the token is not 32 letters, so that the comparison fails.
std::string maskToken(std::string text) {
  const std::string token = tokenOf(text);
  if (!token.empty())
    text.replace(text.find(kTokenPrefix) + kTokenPrefix.size(), kTokenLength, "<token>");
  return text;
}

std::string record(std::string_view token, std::string_view username, std::string_view gamename) {
  std::string out(kTokenPrefix);
  out.append(token);
  out += R"(","username":")";
  out.append(username);
  out += R"(","gamename":")";
  out.append(gamename);
  out += R"("})";
  return out;
}

std::string joinBody(std::string_view token) {
  return R"({"token":")" + std::string(token) + R"("})";
}

std::string swapCase(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
  }
  return text;
}

class GameEndpoints : public ::testing::Test {
 protected:
  struct Service {
    http::Router mux;
    http::Handler corsHandler;
    std::unique_ptr<testing_support::TestServer> server;
    Service() {
      addLobbyEndpoints(mux);
      corsHandler = cors::wrap(mux.handler());
      server = std::make_unique<testing_support::TestServer>(corsHandler, 4);
    }
  };

  static void SetUpTestSuite() { service_ = new Service; }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  static unsigned short port() { return service_->server->port(); }

  // The whole reply to one request on a fresh connection.
  static std::string send(std::string_view request) { return exchange(port(), request); }
  static std::string create(std::string_view body) { return replyBody(send(post(kCreate, body))); }
  static std::string join(std::string_view body) { return replyBody(send(post(kJoin, body))); }

  // Creates a game and returns its token; fails the test when there is none.
  static std::string createToken(std::string_view body) {
    const std::string reply = create(body);
    const std::string token = tokenOf(reply);
    EXPECT_FALSE(token.empty()) << "create " << body << " answered " << reply;
    return token;
  }

  static Service* service_;
};

GameEndpoints::Service* GameEndpoints::service_ = nullptr;

TEST_F(GameEndpoints, CreateReplyHasExactHeadersAndRecord) {
  const std::string reply = send(post(kCreate, R"({"username":"alice","gamename":"chess"})",
                                      "Origin: https://client.example\r\n"));
  EXPECT_EQ(maskToken(maskDate(reply)),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Content-Type: application/json\r\n"
            "Vary: Origin\r\n"
            "Date: <date>\r\n"
            "Content-Length: 82\r\n"
            "\r\n" +
                record("<token>", "alice", "chess"));
  const std::string token = tokenOf(reply);
  ASSERT_FALSE(token.empty()) << reply;

  // A join answers with the stored record, the same headers and the same token.
  const std::string joined =
      send(post(kJoin, joinBody(token), "Origin: https://other.example\r\n"));
  EXPECT_EQ(maskDate(joined),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Content-Type: application/json\r\n"
            "Vary: Origin\r\n"
            "Date: <date>\r\n"
            "Content-Length: 82\r\n"
            "\r\n" +
                record(token, "alice", "chess"));
}

TEST_F(GameEndpoints, CreateAndJoinWithoutOriginOverOneConnection) {
  WireClient client(port());
  client.send(post(kCreate, R"({"gamename":"go","username":"bob"})"));
  const std::string created = client.readReply();
  EXPECT_EQ(maskToken(maskDate(created)),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Vary: Origin\r\n"
            "Date: <date>\r\n"
            "Content-Length: 77\r\n"
            "\r\n" +
                record("<token>", "bob", "go"));
  const std::string token = tokenOf(created);
  ASSERT_FALSE(token.empty()) << created;
  // Joined any number of times on the same kept-alive connection; a join changes nothing.
  const std::size_t stored = games().size();
  for (int i = 0; i < 3; ++i) {
    client.send(post(kJoin, joinBody(token)));
    EXPECT_EQ(replyBody(client.readReply()), record(token, "bob", "go"));
  }
  EXPECT_EQ(games().size(), stored);
}

TEST_F(GameEndpoints, EmptyObjectAndNullCreateTheEmptyRecord) {
  for (const std::string_view body : {"{}"sv, "null"sv, " \t\r\n{}\n"sv, "\nnull "sv}) {
    const std::size_t before = games().size();
    const std::string reply = create(body);
    EXPECT_EQ(reply.size(), 72u) << reply;
    EXPECT_EQ(maskToken(reply), record("<token>", "", "")) << "body: " << body;
    EXPECT_EQ(games().size(), before + 1) << "body: " << body;
    const std::string token = tokenOf(reply);
    EXPECT_EQ(join(joinBody(token)), record(token, "", "")) << "body: " << body;
  }
}

TEST_F(GameEndpoints, SentTokenIsReplacedAndNeverStored) {
  const std::string sent(kTokenLength, 'Q');
  for (const std::string& body :
       {R"({"token":")" + sent + R"(","username":"carol","gamename":"go"})",
        R"({"username":"carol","gamename":"go","token":")" + sent + R"("})",
        R"({"TOKEN":")" + sent + R"(","username":"carol","gamename":"go"})",
        R"({"token":null,"username":"carol","gamename":"go"})"s}) {
    const std::string reply = create(body);
    const std::string token = tokenOf(reply);
    ASSERT_FALSE(token.empty()) << reply;
    EXPECT_NE(token, sent);
    EXPECT_EQ(reply, record(token, "carol", "go"));
    EXPECT_EQ(join(joinBody(token)), record(token, "carol", "go"));
  }
  EXPECT_EQ(join(joinBody(sent)), kNotFound);
}

TEST_F(GameEndpoints, IdenticalCreatesGiveTwoJoinableGames) {
  const std::string body = R"({"username":"dora","gamename":"twins"})";
  const std::string first = createToken(body);
  const std::string second = createToken(body);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(join(joinBody(first)), record(first, "dora", "twins"));
  EXPECT_EQ(join(joinBody(second)), record(second, "dora", "twins"));
}

TEST_F(GameEndpoints, JoinFindsTheGameOnlyByItsExactToken) {
  const std::string token = createToken(R"({"username":"erin","gamename":"poker"})");
  ASSERT_FALSE(token.empty());
  const std::string found = record(token, "erin", "poker");
  // The first letter written as a \u escape: decoded before it is looked up.
  char escapedFirst[7];
  std::snprintf(escapedFirst, sizeof escapedFirst, "\\u%04x", static_cast<unsigned>(token[0]));
  const std::string escapedToken = escapedFirst + token.substr(1);

  struct Case {
    std::string body;
    std::string_view reply;
  };
  const std::vector<Case> cases = {
      {joinBody(token), found},
      // Only the token counts: the names of the join are decoded but ignored.
      {R"({"token":")" + token + R"(","username":"mallory","gamename":"other"})", found},
      {R"({"username":"mallory","token":")" + token + R"(","gamename":null})", found},
      // Member names match in either letter case, and by simple case folding.
      {R"({"TOKEN":")" + token + R"("})", found},
      {R"({"Token":")" + token + R"("})", found},
      {R"({"to\u212aen":")" + token + R"("})", found},
      {R"({"tokens":")" + token + R"("})", kNotFound},
      {R"({" token":")" + token + R"("})", kNotFound},
      {R"({"token ":")" + token + R"("})", kNotFound},
      // The last string wins; null leaves what was there.
      {R"({"token":"nothing","token":")" + token + R"("})", found},
      {R"({"token":")" + token + R"(","token":null})", found},
      {R"({"token":")" + token + R"(","token":"nothing"})", kNotFound},
      {R"({"token":")" + escapedToken + R"("})", found},
      // The token itself is compared byte for byte.
      {joinBody(swapCase(token)), kNotFound},
      {joinBody(" " + token), kNotFound},
      {joinBody(token + " "), kNotFound},
      {joinBody(token.substr(0, kTokenLength - 1)), kNotFound},
      {joinBody(""), kNotFound},
      {R"({"token":null})", kNotFound},
      {"{}", kNotFound},
      {"null", kNotFound},
      // Members nested in a skipped value are never looked at.
      {R"({"game":{"token":")" + token + R"("}})", kNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(join(c.body), c.reply) << "body: " << c.body;
}

// Requests on one connection are served by one thread, one after the other:
// nothing of a request that found its game may make a later one find it.
TEST_F(GameEndpoints, AJoinThatNamesNoTokenFindsNothingAfterOneThatFound) {
  const std::string token = createToken(R"({"username":"fay","gamename":"bridge"})");
  ASSERT_FALSE(token.empty());
  const std::string found = record(token, "fay", "bridge");
  WireClient client(port());
  for (const std::string_view body :
       {R"({"token":null})"sv, "{}"sv, "null"sv, R"({"username":"fay"})"sv}) {
    client.send(post(kJoin, joinBody(token)));
    EXPECT_EQ(replyBody(client.readReply()), found);
    client.send(post(kJoin, body));
    EXPECT_EQ(replyBody(client.readReply()), kNotFound) << "body: " << body;
    // A json error in between: its text is not a later token either.
    client.send(post(kJoin, "[]"));
    EXPECT_EQ(replyBody(client.readReply()), kJsonError);
    client.send(post(kJoin, body));
    EXPECT_EQ(replyBody(client.readReply()), kNotFound) << "body: " << body;
  }
}

TEST_F(GameEndpoints, UndecodableBodiesAreJsonErrorsAtBothEndpoints) {
  const std::vector<std::string> bodies = {
      "",
      "   \r\n\t",
      "{",
      "}",
      "nul",
      "NULL",
      "Null",
      "{}{}",
      "{} {}",
      "{}\n{}",
      "{}x",
      "null null",
      "\xEF\xBB\xBF{}",
      R"({"username":"frank",})",
      R"({'username':'frank'})",
      R"({username:"frank"})",
      R"({"username":"frank"} // comment)",
      "{\"username\":\"a\nb\"}",
      R"({"username":"\x41"})",
      R"({"username":"\u12"})",
      R"({"other":+1})",
      R"({"other":01})",
      R"({"other":NaN})",
      // A top-level value that is not an object or null.
      R"("frank")",
      "1",
      "true",
      "[]",
      R"([{"username":"frank"}])",
      // A selected member that holds neither a string nor null.
      R"({"gamename":1})",
      R"({"gamename":-0.5e3})",
      R"({"gamename":true})",
      R"({"gamename":false})",
      R"({"gamename":{}})",
      R"({"gamename":{"name":"x"}})",
      R"({"gamename":[]})",
      R"({"gamename":["x"]})",
      R"({"username":"frank","gamename":7})",
      R"({"GameName":7})",
      // Also a token, though the create endpoint would replace it.
      R"({"token":1,"username":"frank"})",
      R"({"username":"frank","token":["QQ"]})",
  };
  for (const std::string& body : bodies) {
    const std::size_t before = games().size();
    EXPECT_EQ(maskDate(send(post(kCreate, body))),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Vary: Origin\r\n"
              "Date: <date>\r\n"
              "Content-Length: 22\r\n"
              "\r\n" +
                  std::string(kJsonError))
        << "create body: " << body;
    EXPECT_EQ(games().size(), before) << "create stored a game for: " << body;
    EXPECT_EQ(join(body), kJsonError) << "join body: " << body;
  }
}

TEST_F(GameEndpoints, RequestsWithoutABodyAreJsonErrors) {
  // No Content-Length at all: the body is empty.
  const std::string expected =
      "HTTP/1.1 200 OK\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Content-Type: application/json\r\n"
      "Vary: Origin\r\n"
      "Date: <date>\r\n"
      "Content-Length: 22\r\n"
      "\r\n" +
      std::string(kJsonError);
  for (const std::string_view path : {kCreate, kJoin}) {
    EXPECT_EQ(maskDate(send("POST " + std::string(path) +
                            " HTTP/1.1\r\nHost: lobby\r\nOrigin: https://client.example\r\n\r\n")),
              expected)
        << path;
    // A GET with an origin reaches the endpoint with an empty body.
    EXPECT_EQ(maskDate(send("GET " + std::string(path) +
                            " HTTP/1.1\r\nHost: lobby\r\nOrigin: https://client.example\r\n\r\n")),
              expected)
        << path;
  }
}

TEST_F(GameEndpoints, OptionsWithoutRequestedMethodIsRoutedWithoutCrossOriginHeaders) {
  for (const std::string_view path : {kCreate, kJoin}) {
    const std::size_t before = games().size();
    EXPECT_EQ(maskDate(send("OPTIONS " + std::string(path) +
                            " HTTP/1.1\r\nHost: lobby\r\nOrigin: https://client.example\r\n\r\n")),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Date: <date>\r\n"
              "Content-Length: 22\r\n"
              "\r\n" +
                  std::string(kJsonError))
        << path;
    EXPECT_EQ(games().size(), before);
  }
}

TEST_F(GameEndpoints, BodyWithChunkedCodingIsReadToItsEnd) {
  const std::string reply = send(
      "POST /tavlora/creategame HTTP/1.1\r\nHost: lobby\r\nTransfer-Encoding: chunked\r\n\r\n"
      "c\r\n{\"username\":\r\n"
      "15\r\n\"gina\",\"gamename\":\"go\r\n"
      "2\r\n\"}\r\n"
      "0\r\n\r\n");
  const std::string body = replyBody(reply);
  const std::string token = tokenOf(body);
  ASSERT_FALSE(token.empty()) << reply;
  EXPECT_EQ(body, record(token, "gina", "go"));
  EXPECT_EQ(join(joinBody(token)), record(token, "gina", "go"));
}

TEST_F(GameEndpoints, BodyThatFollowsTheHeadLaterIsWaitedFor) {
  // The head alone first, then the body: the endpoint waits for the body and
  // answers as if both had come at once, and the connection stays open.
  const auto head = [](std::string_view path, std::size_t length) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: lobby\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  WireClient client(port());
  const std::string create = R"({"username":"later","gamename":"body"})";
  client.send(head(kCreate, create.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send(create);
  const std::string created = replyBody(client.readReply());
  const std::string token = tokenOf(created);
  ASSERT_FALSE(token.empty()) << created;
  EXPECT_EQ(created, record(token, "later", "body"));

  const std::string joinText = joinBody(token);
  client.send(head(kJoin, joinText.size()) + joinText.substr(0, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send(joinText.substr(5));
  EXPECT_EQ(replyBody(client.readReply()), record(token, "later", "body"));
}

TEST_F(GameEndpoints, BodyCutOffByThePeerIsJudgedAsFarAsItArrived) {
  // The client half-closes before the announced end of the body: what arrived
  // is decoded like any body, answered, and the connection then closes.
  const auto announcing100 = [](std::string_view path) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: lobby\r\nContent-Length: 100\r\n\r\n";
  };
  const struct {
    const char* name;
    std::string head;      // the request head, with the framing of a longer body
    std::string sent;      // the part of the body that arrives
    std::string username;  // the game stored, or "" for the error reply
    std::string_view error;
  } cases[] = {
      {"a whole object, then nothing",
       announcing100(kCreate),
       R"({"username":"trunc"})",
       "trunc",
       {}},
      {"an object cut inside a string", announcing100(kCreate), R"({"username":"tr)", "",
       kJsonError},
      {"a join of nothing", announcing100(kJoin), "{}", "", kNotFound},
      {"chunks cut after a whole object",
       "POST /tavlora/creategame HTTP/1.1\r\nHost: lobby\r\nTransfer-Encoding: chunked\r\n\r\n",
       "13\r\n{\"username\":\"cut\"}\r\n",
       "cut",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient client(port());
    client.send(c.head + c.sent);
    client.shutdownSend();
    const std::string reply = client.readReply();
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n") << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    const std::string body = replyBody(reply);
    if (c.username.empty()) {
      EXPECT_EQ(body, c.error);
    } else {
      const std::string token = tokenOf(body);
      ASSERT_FALSE(token.empty()) << reply;
      EXPECT_EQ(body, record(token, c.username, ""));
      EXPECT_EQ(join(joinBody(token)), record(token, c.username, ""));
    }
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(GameEndpoints, CreateStoresTheNamesAsDecoded) {
  const struct {
    std::string body;
    std::string_view username;
    std::string_view gamename;
  } cases[] = {
      // Null leaves a name empty, or as an earlier member set it.
      {R"({"username":"hal","gamename":null})", "hal", ""},
      {R"({"username":null,"gamename":"go"})", "", "go"},
      {R"({"username":null,"gamename":null,"token":null})", "", ""},
      {R"({"gamename":"first","gamename":null})", "", "first"},
      {R"({"gamename":"first","gamename":"second"})", "", "second"},
      // Member names in other letter case, and the long s for the s of "username".
      {R"({"USERNAME":"hal","GameName":"go"})", "hal", "go"},
      {R"({"u\u017fername":"hal"})", "hal", ""},
      {"{\"u\xC5\xBF"
       "ername\":\"hal\"}",
       "hal", ""},
      {R"({"user name":"hal","gamename ":"go","game":"x"})", "", ""},
      // Unknown members are skipped with whatever they hold.
      {R"({"extra":{"username":"inner","list":[1,true,null,{"gamename":2}]},"username":"hal"})",
       "hal", ""},
      {R"({"n":-0.0e+10,"t":true,"f":false,"z":null,"s":"\u00e9","gamename":"go"})", "", "go"},
  };
  for (const auto& c : cases) {
    const std::string reply = create(c.body);
    const std::string token = tokenOf(reply);
    EXPECT_EQ(reply, record(token, c.username, c.gamename)) << "body: " << c.body;
    EXPECT_EQ(join(joinBody(token)), record(token, c.username, c.gamename)) << "body: " << c.body;
  }
}

TEST_F(GameEndpoints, NamesAreEscapedTheSameInCreateAndJoinReplies) {
  struct Case {
    std::string sent;     // the JSON string as the request writes it
    std::string written;  // the JSON string as every reply writes it
  };
  const std::vector<Case> cases = {
      {"50% off", "50% off"},
      {"<b>Tom & Jerry</b>", R"(\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e)"},
      {R"(\u003c\u003e\u0026)", R"(\u003c\u003e\u0026)"},
      {R"(say \"hi\")", R"(say \"hi\")"},
      {R"(back\\slash \/ solidus)", R"(back\\slash / solidus)"},
      {R"(line\nfeed\ttab\rreturn)", R"(line\nfeed\ttab\rreturn)"},
      {R"(nul\u0000here)", R"(nul\u0000here)"},
      {R"(\b\f\u001f\u007f)", "\\u0008\\u000c\\u001f\x7f"},
      {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
      {R"(J\u00fcrgen)", "J\xC3\xBCrgen"},
      {R"(\u20ac \ud83c\udfb2)", "\xE2\x82\xAC \xF0\x9F\x8E\xB2"},
      {"\xF0\x9F\x8E\xB2", "\xF0\x9F\x8E\xB2"},
      {R"(\u00E9\u003C)", "\xC3\xA9\\u003c"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\u2028\u2029)", R"(\u2028\u2029)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      // Lone surrogates and broken UTF-8 come back as U+FFFD, raw.
      {R"(\ud800x\udc00)", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {R"(\ud800\u0041\udc00\ud800)",
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"username":")" + c.sent + R"(","gamename":")" + c.sent + R"("})";
    const std::string reply = create(body);
    const std::string token = tokenOf(reply);
    ASSERT_FALSE(token.empty()) << "body: " << body << " reply: " << reply;
    EXPECT_EQ(reply, record(token, c.written, c.written)) << "body: " << body;
    EXPECT_EQ(join(joinBody(token)), record(token, c.written, c.written)) << "body: " << body;
  }
}

TEST_F(GameEndpoints, LongReplyIsChunkedWithTheExactRecord) {
  const std::string username(3000, 'u');
  const std::string gamename = "long & <escaped>";
  const std::string gamenameWritten = R"(long \u0026 \u003cescaped\u003e)";
  WireClient client(port());
  client.send(
      post(kCreate, R"({"username":")" + username + R"(","gamename":")" + gamename + R"("})"));
  const std::string created = client.readReply();
  const std::string head = created.substr(0, created.find("\r\n\r\n") + 4);
  EXPECT_EQ(maskDate(head),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Vary: Origin\r\n"
            "Date: <date>\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n");
  const std::string body = replyBody(created);
  const std::string token = tokenOf(body);
  ASSERT_FALSE(token.empty()) << created.substr(0, 200);
  EXPECT_EQ(body, record(token, username, gamenameWritten));

  // The connection stays usable after the chunked reply.
  client.send(post(kJoin, joinBody(token)));
  EXPECT_EQ(replyBody(client.readReply()), record(token, username, gamenameWritten));
}

TEST_F(GameEndpoints, DeepNestingIsAnsweredAndTheServerGoesOn) {
  WireClient client(port());
  const std::size_t before = games().size();
  // A million unclosed arrays; then objects nested in a member that is skipped.
  for (const std::string& body : {std::string(1000000, '['), [] {
                                    std::string s;
                                    for (int i = 0; i < 200000; ++i) s += R"({"x":)";
                                    return s;
                                  }()}) {
    ASSERT_LE(body.size(), 1000000u);
    client.send(post(kCreate, body));
    EXPECT_EQ(replyBody(client.readReply(std::chrono::seconds(30))), kJsonError);
    client.send(post(kJoin, body));
    EXPECT_EQ(replyBody(client.readReply(std::chrono::seconds(30))), kJsonError);
  }
  EXPECT_EQ(games().size(), before);

  // Deep but well-formed nesting in an unknown member is skipped whole.
  const std::size_t depth = 400000;
  const std::string deep = R"({"username":"ivan","junk":)" + std::string(depth, '[') +
                           std::string(depth, ']') + R"(,"gamename":"deep"})";
  client.send(post(kCreate, deep));
  const std::string reply = replyBody(client.readReply(std::chrono::seconds(30)));
  const std::string token = tokenOf(reply);
  EXPECT_EQ(reply, record(token, "ivan", "deep"));

  // Still served, on the same connection and on a new one.
  client.send(post(kJoin, joinBody(token)));
  EXPECT_EQ(replyBody(client.readReply()), record(token, "ivan", "deep"));
  EXPECT_EQ(join(joinBody(token)), record(token, "ivan", "deep"));
}

TEST_F(GameEndpoints, ConcurrentCreatesAndJoinsKeepEveryGame) {
  constexpr int kThreads = 8;
  constexpr int kGamesPerThread = 250;
  struct Created {
    std::string token;
    std::string username;
    std::string gamename;
  };
  std::vector<std::vector<Created>> created(kThreads);
  std::atomic<int> failures{0};
  const std::size_t before = games().size();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &created, &failures] {
      WireClient client(port());
      for (int i = 0; i < kGamesPerThread; ++i) {
        Created game;
        game.username = "user-" + std::to_string(t) + "-" + std::to_string(i);
        game.gamename = "game \\u00e9 " + std::to_string(i * kThreads + t);
        client.send(post(kCreate, R"({"username":")" + game.username + R"(","gamename":")" +
                                      game.gamename + R"("})"));
        game.gamename = "game \xC3\xA9 " + std::to_string(i * kThreads + t);
        const std::string reply = replyBody(client.readReply());
        game.token = tokenOf(reply);
        if (game.token.empty() || reply != record(game.token, game.username, game.gamename)) {
          ++failures;
          continue;
        }
        // Join this game and one made earlier on this connection, while the others append.
        const Created& earlier =
            created[static_cast<std::size_t>(t)].empty()
                ? game
                : created[static_cast<std::size_t>(t)][static_cast<std::size_t>(i) / 2];
        for (const Created* g : std::initializer_list<const Created*>{&game, &earlier}) {
          client.send(post(kJoin, joinBody(g->token)));
          if (replyBody(client.readReply()) != record(g->token, g->username, g->gamename))
            ++failures;
        }
        created[static_cast<std::size_t>(t)].push_back(std::move(game));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(failures.load(), 0);

  // Afterwards every token is joinable with its exact names, and no two are equal.
  std::set<std::string> tokens;
  WireClient client(port());
  for (const std::vector<Created>& list : created) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kGamesPerThread));
    for (const Created& game : list) {
      tokens.insert(game.token);
      client.send(post(kJoin, joinBody(game.token)));
      EXPECT_EQ(replyBody(client.readReply()), record(game.token, game.username, game.gamename));
    }
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kThreads * kGamesPerThread));
  EXPECT_EQ(games().size(), before + kThreads * kGamesPerThread);
}

// A store that answers as told, for the answers the in-memory store never gives.
class ScriptedStore final : public registry::Store {
 public:
  std::vector<registry::Status> addAnswers;  // one per add, then kOk
  registry::Status findAnswer = registry::Status::kUnavailable;
  std::vector<std::string> triedTokens;
  std::string storedJson;

  boost::asio::awaitable<registry::Status> add(std::string_view token, std::string_view,
                                               std::string_view, std::string_view json) override {
    triedTokens.emplace_back(token);
    const std::size_t i = triedTokens.size() - 1;
    const registry::Status answer = i < addAnswers.size() ? addAnswers[i] : registry::Status::kOk;
    if (answer == registry::Status::kOk) storedJson = json;
    co_return answer;
  }
  boost::asio::awaitable<registry::Lookup> find(std::string_view) override {
    registry::Lookup lookup;
    lookup.status = findAnswer;
    lookup.game.json = storedJson;
    co_return lookup;
  }
};

class StoreAnswers : public GameEndpoints {
 protected:
  void SetUp() override { useGameStore(store); }
  void TearDown() override { useGameStore(games()); }
  ScriptedStore store;
};

constexpr std::string_view kUnavailableReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Content-Type: application/json\r\n"
    "Retry-After: 1\r\n"
    "Vary: Origin\r\n"
    "Date: <date>\r\n"
    "Content-Length: 29\r\n"
    "\r\n"
    R"({"state":"unavailable_error"})";

TEST_F(StoreAnswers, AStoreThatCannotAnswerGets503AtBothEndpoints) {
  store.addAnswers = {registry::Status::kUnavailable};
  store.findAnswer = registry::Status::kUnavailable;
  for (std::string_view path : {kCreate, kJoin}) {
    const std::string reply = maskDate(send(post(path, R"({"token":"x"})", "Origin: o\r\n")));
    EXPECT_EQ(reply, kUnavailableReply) << path;
  }
  // A body that is no game is still a json error: the store is never asked.
  EXPECT_EQ(create("[]"), kJsonError);
  EXPECT_EQ(store.triedTokens.size(), 1u);
}

TEST_F(StoreAnswers, ATakenTokenIsDrawnAgainAndAStoreThatKeepsRefusingIsUnavailable) {
  store.addAnswers = {registry::Status::kTaken, registry::Status::kTaken};
  const std::string reply = create(R"({"username":"ann"})");
  ASSERT_EQ(store.triedTokens.size(), 3u);
  EXPECT_EQ(tokenOf(reply), store.triedTokens.back()) << "the reply names the stored token";
  EXPECT_NE(store.triedTokens[0], store.triedTokens[1]);
  EXPECT_EQ(reply, store.storedJson) << "the store keeps the reply's own bytes";

  store.triedTokens.clear();
  store.addAnswers.assign(kTokenDraws, registry::Status::kTaken);
  EXPECT_EQ(replyBody(send(post(kCreate, "{}"))), R"({"state":"unavailable_error"})");
  EXPECT_EQ(store.triedTokens.size(), static_cast<std::size_t>(kTokenDraws));
}

TEST_F(StoreAnswers, AJoinAnswersWithTheStoredTextAsItIs) {
  store.storedJson = record(std::string(32, 'T'), "a\\u003cb", "g");
  store.findAnswer = registry::Status::kOk;
  EXPECT_EQ(join(joinBody("anything")), store.storedJson);
  store.findAnswer = registry::Status::kNotFound;
  EXPECT_EQ(join(joinBody("anything")), kNotFound);
}

}  // namespace
