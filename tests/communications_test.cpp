#include "core/communications.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "http/response.h"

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

}  // namespace
