#include "core/communications.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/limits.h"
#include "http/response.h"
#include "http/router.h"
#include "support/test_server.h"
#include "support/wire.h"

namespace {

// A record shaped like the game record, with members written out of name order.
struct Record {
  std::string Token;
  std::string Username;
  std::string Gamename;
};

constexpr std::array<core::JsonField<Record>, 3> jsonFields(std::type_identity<Record>) {
  return {{{"token", &Record::Token},
           {"username", &Record::Username},
           {"gamename", &Record::Gamename}}};
}

// A value without a JSON form.
struct Unwritable {};
std::string ToJSON(const Unwritable&) {
  return {};
}

const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEF";

TEST(ToJSON, WritesRecordMembersInOrderWithEscapedTexts) {
  struct Case {
    Record in;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{kToken, "", ""}, R"({"token":")" + kToken + R"(","username":"","gamename":""})"},
      {{"", "", ""}, R"({"token":"","username":"","gamename":""})"},
      {{"t", "50% off", "G\xC3\xA4me"},
       "{\"token\":\"t\",\"username\":\"50% off\","
       "\"gamename\":\"G\xC3\xA4me\"}"},
      {{"t", "<b>&\"q\"", std::string("a\nb\tc\0", 6)},
       R"({"token":"t","username":"\u003cb\u003e\u0026\"q\"","gamename":"a\nb\tc\u0000"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::ToJSON(c.in), c.expected);
  }
  EXPECT_EQ(core::ToJSON(Record{kToken, "", ""}).size(), 72u);
  EXPECT_EQ(core::ToJSON(static_cast<const Record*>(nullptr)), "null");
}

TEST(ToJSON, WritesTextMapsWithKeysInByteOrder) {
  const std::string jsonError = core::ToJSON(core::TextMap{{"state", "json_error"}});
  EXPECT_EQ(jsonError, R"({"state":"json_error"})");
  EXPECT_EQ(jsonError.size(), 22u);
  const std::string notFound = core::ToJSON(core::TextMap{{"state", "game_notfound_error"}});
  EXPECT_EQ(notFound, R"({"state":"game_notfound_error"})");
  EXPECT_EQ(notFound.size(), 31u);

  EXPECT_EQ(core::ToJSON(core::TextMap{}), "{}");
  EXPECT_EQ(core::ToJSON(core::TextMap{{"b", "2"}, {"\xC3\xA4", "4"}, {"a", "<1>"}, {"B", "3"}}),
            "{\"B\":\"3\",\"a\":\"\\u003c1\\u003e\",\"b\":\"2\",\"\xC3\xA4\":\"4\"}");
}

TEST(SendObject, ReplacesContentTypeAndWritesTheTextAsBody) {
  http::ResponseWriter writer;
  writer.setHeader("Content-Type", "text/plain");
  writer.addHeader("content-type", "text/html");
  writer.setHeader("Vary", "Origin");

  core::SendObject(writer, Record{kToken, "u", "g"});

  EXPECT_EQ(writer.body(), R"({"token":")" + kToken + R"(","username":"u","gamename":"g"})");
  int contentTypes = 0;
  for (const auto& field : writer.sortedFields()) {
    if (field.name == "Content-Type") {
      ++contentTypes;
      EXPECT_EQ(field.value, "application/json");
    }
  }
  EXPECT_EQ(contentTypes, 1);
  EXPECT_EQ(writer.header("Vary"), "Origin");
  EXPECT_FALSE(writer.statusSet());
}

TEST(SendObject, SendsTheFallbackReplyForAValueWithoutJsonForm) {
  http::ResponseWriter writer;
  core::SendObject(writer, Unwritable{});
  EXPECT_EQ(writer.body(), R"({"server_message":"internal_sending_error"})");
  EXPECT_EQ(writer.header("Content-Type"), "application/json");

  http::ResponseWriter mapWriter;
  core::SendObject(mapWriter, core::TextMap{{"state", "json_error"}});
  EXPECT_EQ(mapWriter.body(), R"({"state":"json_error"})");
  EXPECT_EQ(mapWriter.header("Content-Type"), "application/json");
}

// The members of `r` as views.
std::array<core::TextMember, 3> viewsOf(const Record& r) {
  return {{{"token", r.Token}, {"username", r.Username}, {"gamename", r.Gamename}}};
}

// The body that `writer` sends: its bytes, then every piece of its stream.
// `largestPiece` is set to the longest piece.
std::string sentBody(const http::ResponseWriter& writer, std::size_t* largestPiece = nullptr) {
  std::string body(writer.body());
  if (largestPiece != nullptr) *largestPiece = 0;
  if (http::BodyStream* stream = writer.stream()) {
    for (std::string_view piece; !(piece = stream->next()).empty();) {
      body.append(piece);
      if (largestPiece != nullptr) *largestPiece = std::max(*largestPiece, piece.size());
    }
  }
  return body;
}

/// Texts that escape in every way: cut anywhere, their escaping would change.
std::string mixedText(std::size_t size, std::uint32_t seed) {
  static const std::string_view kPieces[] = {"a",
                                             "<",
                                             "\"",
                                             "\\",
                                             "\n",
                                             std::string_view("\0", 1),
                                             "\xC3\xA4",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xE2\x80\xA8",
                                             "\xEF\xBF\xBD",
                                             "\x80",
                                             "\xC3",
                                             "\xF0\x9F\x98",
                                             "\xED\xA0\x80",
                                             "\xFF",
                                             "\x7F"};
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string text;
  while (text.size() < size) text.append(kPieces[pick(random)]);
  return text;
}

TEST(SendObjectOfViews, SameBytesAsTheRecordWithABoundedStreamWhenLong) {
  const struct {
    const char* name;
    Record record;
  } cases[] = {
      {"short", {kToken, "ann", "friday night"}},
      {"empty texts", {kToken, "", ""}},
      {"escapes, short", {kToken, "<b>&\"q\"", std::string("a\nb\tc\0", 6)}},
      {"just over the reply buffer", {kToken, std::string(2048, 'x'), "g"}},
      {"a mebibyte of <", {kToken, std::string(1048000, '<'), "g"}},
      {"long texts of every kind", {kToken, mixedText(300000, 1), mixedText(100000, 2)}},
      {"a long run of continuation bytes",
       {kToken, std::string(50000, '\x80'), "\xF0\x9F\x98\x80"}},
      {"four-byte letters across every cut",
       {kToken,
        [] {
          std::string s;
          while (s.size() < 70000) s += "\xF0\x9F\x98\x80";
          return s;
        }(),
        "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = core::ToJSON(c.record);
    http::ResponseWriter writer;
    writer.setHeader("Content-Type", "text/plain");
    core::SendObject(writer, viewsOf(c.record), nullptr);
    EXPECT_EQ(writer.header("Content-Type"), "application/json");
    EXPECT_EQ(writer.bodySize(), expected.size());
    std::size_t largest = 0;
    const std::string body = sentBody(writer, &largest);
    EXPECT_TRUE(body == expected)
        << "bodies differ at byte "
        << std::mismatch(body.begin(), body.end(), expected.begin(), expected.end()).first -
               body.begin();
    if (expected.size() <= http::kReplyBufferBytes) {
      EXPECT_EQ(writer.stream(), nullptr);
    } else {
      ASSERT_NE(writer.stream(), nullptr);
      EXPECT_TRUE(writer.body().empty());
      EXPECT_LE(largest, http::kReplyPieceBytes);
      // What the reply holds stays one piece however long the texts are.
      EXPECT_LE(writer.stream()->heldBytes(), http::kReplyPieceBytes + 1024);
    }
  }
  // Random texts of every kind and length: the cuts fall everywhere.
  for (std::uint32_t seed = 10; seed < 40; ++seed) {
    const Record r{kToken, mixedText(3000 + seed * 997, seed), mixedText(seed * 131, seed + 1)};
    http::ResponseWriter writer;
    core::SendObject(writer, viewsOf(r), nullptr);
    EXPECT_TRUE(sentBody(writer) == core::ToJSON(r)) << "seed " << seed;
  }
}

TEST(SendJSONOfAView, SameBytesAsACopy) {
  for (const std::size_t size :
       {std::size_t{22}, std::size_t{2048}, std::size_t{2049}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'j');
    http::ResponseWriter writer;
    core::SendJSON(writer, text, nullptr);
    EXPECT_EQ(writer.header("Content-Type"), "application/json");
    std::size_t largest = 0;
    EXPECT_TRUE(sentBody(writer, &largest) == text);
    EXPECT_EQ(writer.stream() != nullptr, size > http::kReplyBufferBytes);
    EXPECT_LE(largest, http::kReplyPieceBytes);
  }
}

// Over a socket: the record sent whole and sent from views give the same
// bytes on the wire, in every framing, and the streamed reply to a client
// that does not read holds one piece, not the reply.
class RecordReplies : public ::testing::Test {
 protected:
  static inline const Record kLong{kToken, std::string(1048000, '<'), "long"};
  static inline const Record kShort{kToken, "ann", "short"};

  RecordReplies() {
    router_.handle("/whole/long",
                   [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                     core::SendObject(w, kLong);
                     co_return;
                   });
    router_.handle("/whole/short",
                   [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                     core::SendObject(w, kShort);
                     co_return;
                   });
    router_.handle("/views/long",
                   [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                     core::SendObject(w, viewsOf(kLong), newOwner());
                     co_return;
                   });
    router_.handle("/views/short",
                   [this](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                     core::SendObject(w, viewsOf(kShort), newOwner());
                     co_return;
                   });
    http::ServerOptions options;
    options.threads = 1;
    server_ = std::make_unique<testing_support::TestServer>(router_.handler(), options);
  }

  // An owner that only the reply keeps; the test watches it.
  std::shared_ptr<const void> newOwner() {
    auto owner = std::make_shared<const int>(0);
    std::lock_guard lock(mutex_);
    owner_ = owner;
    return owner;
  }
  bool ownerAlive() {
    std::lock_guard lock(mutex_);
    return !owner_.expired();
  }

  std::mutex mutex_;
  std::weak_ptr<const void> owner_;  // guarded by mutex_
  http::Router router_;
  std::unique_ptr<testing_support::TestServer> server_;
};

TEST_F(RecordReplies, SameBytesOnTheWireInEveryFraming) {
  const struct {
    const char* name;
    const char* request;  // with PATH for the path
    bool head;
  } framings[] = {
      {"HTTP/1.1", "GET PATH HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"HTTP/1.0, to the close", "GET PATH HTTP/1.0\r\n\r\n", false},
      {"HEAD", "HEAD PATH HTTP/1.1\r\nHost: a\r\n\r\n", true},
  };
  for (const char* size : {"long", "short"}) {
    for (const auto& f : framings) {
      SCOPED_TRACE(std::string(size) + ", " + f.name);
      const auto ask = [&](const std::string& kind) {
        std::string request = f.request;
        request.replace(request.find("PATH"), 4, "/" + kind + "/" + size);
        testing_support::WireClient client(server_->port());
        client.send(request);
        return testing_support::maskDate(client.readReply(std::chrono::seconds(10), f.head));
      };
      const std::string whole = ask("whole");
      const std::string views = ask("views");
      EXPECT_EQ(whole.substr(0, 7), "HTTP/1.");
      EXPECT_TRUE(whole == views) << whole.substr(0, 300) << "\n---\n" << views.substr(0, 300);
    }
  }
}

TEST_F(RecordReplies, AClientThatDoesNotReadPinsOnePiece) {
  const auto inUseWhileNotRead = [&](const char* path) {
    testing_support::WireClient client(server_->port(), false, 4096);
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    // Once the socket buffers are full the reply stops where it is.
    std::size_t inUse = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      inUse = std::max(inUse, server_->server().clientBytesInUse());
    }
    const bool ownerHeld = ownerAlive();
    EXPECT_EQ(testing_support::replyBody(client.readReply(std::chrono::seconds(20))),
              core::ToJSON(kLong));
    return std::make_pair(inUse, ownerHeld);
  };
  const auto [whole, ignored] = inUseWhileNotRead("/whole/long");
  const auto [views, ownerHeld] = inUseWhileNotRead("/views/long");
  EXPECT_GT(whole, core::ToJSON(kLong).size());
  // The connection's and the request's allowances, one piece and the stream.
  EXPECT_LE(views, http::kConnectionAllowanceBytes + http::kRequestStorageAllowanceBytes +
                       http::kReplyPieceBytes + 4096);
  EXPECT_TRUE(ownerHeld);
  // Let go once the reply is out and the connection is idle again.
  for (int i = 0; i < 100 && ownerAlive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ownerAlive());
}

}  // namespace
