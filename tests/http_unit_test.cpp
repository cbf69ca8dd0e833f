// Path cleaning, request-target decoding, header names and request storage,
// without a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ascii.h"
#include "http/limits.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/target.h"

namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/tavlora/creategame", "/tavlora/creategame"},
      {"//tavlora/creategame", "/tavlora/creategame"},
      {"/tavlora//creategame", "/tavlora/creategame"},
      {"/tavlora/creategame/", "/tavlora/creategame/"},
      {"/tavlora/creategame//", "/tavlora/creategame/"},
      {"/./tavlora/./creategame", "/tavlora/creategame"},
      {"/tavlora/x/../creategame", "/tavlora/creategame"},
      {"/../../creategame", "/creategame"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/..a/.b/...", "/..a/.b/..."},
      {"a/b", "/a/b"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(http::cleanPath(in), out) << in;
    EXPECT_EQ(http::isCleanPath(in), std::string_view(in) == out) << in;
  }
}

TEST(ParseTarget, Table) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
    bool hasQuery;
  };
  const Case cases[] = {
      {"/a/b", true, "/a/b", "", false},
      {"/a?x=1&y", true, "/a", "x=1&y", true},
      {"/a?", true, "/a", "", true},
      {"/a%2Fb%41", true, "/a/bA", "", false},
      {"/a+b", true, "/a+b", "", false},
      {"/q?%zz", true, "/q", "%zz", true},
      {"http://host:1/a/b?q", true, "/a/b", "q", true},
      {"http://host", true, "", "", false},
      {"*", true, "", "", false},
      {"/a%zz", false, "", "", false},
      {"/a%4", false, "", "", false},
      {"/a%", false, "", "", false},
      {"abc", false, "", "", false},
      {"", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t = http::parseTarget(c.target, false);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(http::percentDecode(t->rawPath).value_or("?"), c.path);
    EXPECT_EQ(t->query, c.query);
    EXPECT_EQ(t->hasQuery, c.hasQuery);
  }
  const auto connect = http::parseTarget("example.com:443", true);
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ(connect->rawPath, "");
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(http::escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(http::escapePath("/a b?c#d%e\"'<>"), "/a%20b%3Fc%23d%25e%22%27%3C%3E");
  EXPECT_EQ(http::escapePath("/\xc3\xa4"), "/%C3%A4");
}

TEST(Ascii, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Origin", "oRIGIN", true},
      {"Origin", "Origin ", false},
      // Long names: the same bytes, letters in other case in each eight, and
      // a difference in the first eight, a later eight and the tail.
      {"Access-Control-Request-Method", "Access-Control-Request-Method", true},
      {"Access-Control-Request-Method", "ACCESS-CONTROL-REQUEST-METHOD", true},
      {"Access-Control-Request-Method", "access-control-request-methoD", true},
      {"Access-Control-Request-Method", "Access_Control-Request-Method", false},
      {"Access-Control-Request-Method", "Access-Control-Request_Method", false},
      {"Access-Control-Request-Method", "Access-Control-Request-Metho_", false},
      {"Content-Type-X", "content-type-y", false},
      // Bytes that differ only in the bit that separates letter cases, but
      // are not letters, are different.
      {"@[\\]^_", "`{|}~\x7f", false},
      {"aaaaaaa@", "aaaaaaa`", false},
      {"aaaaaaa[", "aaaaaaa{", false},
      {"\xC4rger", "\xE4rger", false},
      {"aaaaaaaa\xC4", "aaaaaaaa\xE4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(http::equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(HeaderNames, Canonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-requested-with", "X-Requested-With"},
      {"vary", "Vary"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},
      // A byte that no name may hold, after letters that would change: all kept.
      {"x-bad name", "x-bad name"},
      {"content-type\x80", "content-type\x80"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(http::canonicalHeaderName(in), out);
    // The reply's fields get the same form.
    http::ResponseWriter named;
    named.addHeader("Age", "1");
    named.addHeader(in, "v");
    bool seen = false;
    for (const auto& f : named.sortedFields()) seen = seen || (f.name == out && f.value == "v");
    EXPECT_TRUE(seen) << in;
  }

  http::ResponseWriter w;
  w.addHeader("vary", "Origin");
  w.addHeader("Vary", "Access-Control-Request-Method");
  w.setHeader("content-type", "a");
  w.setHeader("Content-Type", "b");
  const auto fields = w.sortedFields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "Content-Type");
  EXPECT_EQ(fields[0].value, "b");
  EXPECT_EQ(fields[1].value, "Origin");
  EXPECT_EQ(fields[2].value, "Access-Control-Request-Method");
}

// Names fixed at compile time and names canonicalised at run time are one set
// of fields: each kind replaces, finds and deletes the other, and the reply
// lists them all in one byte order.
TEST(HeaderNames, FixedNamesMixWithOthers) {
  static_assert(http::FieldName::isCanonical("Content-Type"));
  static_assert(http::FieldName::isCanonical("X-Content-Type-Options"));
  static_assert(http::FieldName::isCanonical("A--B"));
  static_assert(http::FieldName::isCanonical("Www-Authenticate"));
  static_assert(!http::FieldName::isCanonical(""));
  static_assert(!http::FieldName::isCanonical("content-type"));
  static_assert(!http::FieldName::isCanonical("Content-type"));
  static_assert(!http::FieldName::isCanonical("CONTENT-TYPE"));
  static_assert(!http::FieldName::isCanonical("WWW-Authenticate"));
  static_assert(!http::FieldName::isCanonical("Content Type"));
  static_assert(!http::FieldName::isCanonical("Content-Type:"));

  http::ResponseWriter w;
  w.addHeader(http::field::kVary, "Origin");
  w.addHeader("vary", "Accept");
  w.setHeader("content-type", "a");
  w.setHeader(http::field::kContentType, "b");  // replaces the one named at run time
  w.setHeader(http::field::kRetryAfter, "1");
  w.setHeader("RETRY-AFTER", "2");  // and the other way round
  w.addHeader("Age", "3");
  w.addHeader(http::field::kConnection, "close");
  EXPECT_EQ(w.header(http::field::kContentType), "b");
  EXPECT_EQ(w.header("CONTENT-TYPE"), "b");
  EXPECT_EQ(w.header(http::field::kRetryAfter), "2");
  EXPECT_TRUE(w.hasHeader(http::field::kConnection));
  EXPECT_FALSE(w.hasHeader(http::field::kLocation));
  EXPECT_EQ(w.header(http::field::kLocation), "");
  w.deleteHeader("connection");
  EXPECT_FALSE(w.hasHeader(http::field::kConnection));

  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"Age", "3"},
      {"Content-Type", "b"},
      {"Retry-After", "2"},
      {"Vary", "Origin"},
      {"Vary", "Accept"}};
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& f : w.sortedFields()) seen.emplace_back(f.name, f.value);
  EXPECT_EQ(seen, expected);

  // A name written wrongly at run time is kept as it is and matches no fixed name.
  w.addHeader("Content-Type\x80", "c");
  w.deleteHeader(http::field::kContentType);
  EXPECT_EQ(w.header("content-type"), "");
  EXPECT_EQ(w.header("Content-Type\x80"), "c");

  // Both kinds survive the storage growing under them, and clear() forgets them.
  for (int i = 0; i < 100; ++i) w.addHeader("X-Pad", std::string(100, 'p'));
  EXPECT_EQ(w.header(http::field::kVary), "Origin");
  w.clear();
  EXPECT_FALSE(w.hasHeader(http::field::kVary));
  EXPECT_TRUE(w.sortedFields().empty());
}

// The request's path and query as handlers see them, decoded or taken as they
// are, also when the storage behind them grows after the split.
TEST(RequestTarget, PathAndQuery) {
  struct Case {
    const char* method;
    const char* target;
    const char* path;
    const char* query;
    bool hasQuery;
  };
  const Case cases[] = {
      {"POST", "/tavlora/joingame", "/tavlora/joingame", "", false},
      {"GET", "/a%20b/c%2Fd?x=%41", "/a b/c/d", "x=%41", true},
      {"GET", "/%7e?", "/~", "", true},
      {"GET", "/plain?q=1&r", "/plain", "q=1&r", true},
      {"GET", "http://example.com/x%41y?z", "/xAy", "z", true},
      {"GET", "http://example.com", "", "", false},
      {"OPTIONS", "*", "", "", false},
      {"CONNECT", "example.com:443", "", "", false},
  };
  http::Request r;
  for (const Case& c : cases) {
    r.clear();
    r.setRequestLine(c.method, c.target, 11);
    ASSERT_TRUE(r.splitTarget()) << c.target;
    for (int i = 0; i < 50; ++i) r.addHeader("X-Pad", std::string(100, 'p'));
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.query(), c.query) << c.target;
    EXPECT_EQ(r.hasQuery(), c.hasQuery) << c.target;
    EXPECT_EQ(r.target(), c.target);
  }
  r.clear();
  EXPECT_EQ(r.path(), "");
}

// Request storage is reused from request to request; what one large request
// made it grow to (a head of many short fields, a long target, a big body)
// must not stay held for the life of the connection's loop.
TEST(RequestStorage, ClearGivesBackWhatALargeRequestGrew) {
  http::Request r;
  const auto small = [&] {
    r.setRequestLine("POST", "/tavlora/joingame", 11);
    ASSERT_TRUE(r.splitTarget());
    r.addHeader("Host", "localhost");
    r.setBody(R"({"token":"abc"})");
  };
  small();
  r.clear();
  const std::size_t usual = r.heldBytes();

  r.setRequestLine("POST", "/" + std::string(100000, 'p'), 11);
  ASSERT_TRUE(r.splitTarget());
  for (int i = 0; i < 200000; ++i) r.addHeader("a", "");
  r.setBody(std::string(1048576, 'b'));
  EXPECT_EQ(r.header("A"), "");
  r.clear();
  EXPECT_LE(r.heldBytes(), 4 * http::kKeptBufferBytes);

  // Small requests keep their storage.
  small();
  r.clear();
  EXPECT_GE(r.heldBytes(), usual);
}

}  // namespace
