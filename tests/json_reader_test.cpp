/*
 * Checks a JSON reader that takes chosen top-level string members out of a body. Each row of
 * cases() pairs a body with the three strings it must yield, or with a failure. The first test
 * reads each body into fresh strings and compares all three of them, so a value in the wrong field
 * fails too. Slot order ties this together: the keys, the fields and the pointers given to the
 * reader share one index. The second test covers keys that differ only in case, and a set of
 * eleven keys.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Fields = std::array<std::string, 3>;  // token, username, gamename

// Position matters: kKeys[i] is read into the i-th string of Fields, so both orders and the three
// helpers below must change together.
constexpr std::array<std::string_view, 3> kKeys = {"token", "username", "gamename"};

// U+FFFD as UTF-8, the stand-in for every byte that begins no well-formed sequence.
const std::string R = "\xEF\xBF\xBD";

// One row of the table. The body is a std::string rather than a C string because some rows hold a
// NUL byte, which needs an explicit length to get in.
struct Case {
  std::string body;
  std::optional<Fields> expected;  // nullopt: the read fails
  // The default lets a row stop after two items. Rows built with repeat() all set a label, because
  // a failure would otherwise print bodies of up to millions of bytes.
  std::string label = {};          // shown instead of the body when set
};

// Expected result when the body sets the first field alone; the other two strings must come out
// empty. The next two helpers do the same for their own slots.
Fields token(std::string t) {
  return {std::move(t), "", ""};
}
Fields username(std::string u) {
  return {"", std::move(u), ""};
}
Fields gamename(std::string g) {
  return {"", "", std::move(g)};
}
// Stands for a successful read that selected nothing or set a field to an empty string; the table
// does not tell the two apart. It is also what the strings must hold after a failure.
const Fields kEmpty{};
// Gives the rows a short word for failure; kEmpty in the same place would mean success with
// nothing read.
const std::optional<Fields> kFail = std::nullopt;

// Reserves the full size first, so appending never reallocates: a million copies of the five bytes
// {"a": take 5,000,000 bytes at once. With n of 0 the result is empty.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Builds the table afresh on each call. It reads R, kEmpty and kFail, which have to be initialised
// first, so call it from a test body and not from another global's initialiser. Literals are cut
// after a hex escape where the next character is itself a hex digit: written together, \x1F and en
// would be read as the longer escape \x1Fe.
std::vector<Case> cases() {
  // Deep enough that a reader using one stack frame per level would be expected to run out of
  // stack. The alternating row repeats a pair of openers kDeep / 2 = 500,000 times, which again
  // makes a million levels inside the outer object.
  constexpr std::size_t kDeep = 1'000'000;
  // Rows are independent, so their order only groups them. Rows with a raw NUL pass the length by
  // hand, such as 3 for {} and the NUL, because construction from a bare literal would stop at the
  // NUL and test a shorter body. In the row with the wrong closer, 999 of the 1000 opened pairs
  // are closed properly, and the next ] then meets an open {.
  return {
      // The body must be exactly one value with optional whitespace around it.
      {"", kFail},
      {" \t\r\n", kFail},
      {"\xEF\xBB\xBF{}", kFail, "byte-order mark"},
      {"{}", kEmpty},
      {" \t\r\n{} \t\r\n", kEmpty},
      {"{}\n", kEmpty},
      {"{}x", kFail},
      {"{} {}", kFail},
      {"{}{}", kFail},
      {"null null", kFail},
      {"{}\f", kFail, "form feed is not whitespace"},
      {"\v{}", kFail, "vertical tab is not whitespace"},
      {std::string("{}\0", 3), kFail, "NUL after the value"},
      {"{", kFail},
      {"{\"token\":\"a\"", kFail},
      {"{\"token\":\"a", kFail},
      {"{\"token\"}", kFail},
      {"{\"token\" \"a\"}", kFail},
      {"{\"token\":}", kFail},
      {"{\"token\"::\"a\"}", kFail},

      // Top-level kinds: an object or null, nothing else.
      {"null", kEmpty},
      {" null\n", kEmpty},
      {"nul", kFail},
      {"nullx", kFail},
      {"NULL", kFail},
      {"Null", kFail},
      {"\"token\"", kFail},
      {"1", kFail},
      {"true", kFail},
      {"false", kFail},
      {"[]", kFail},
      {"[{\"token\":\"a\"}]", kFail},
      {repeat("[", kDeep), kFail, "a million ["},

      // Numbers, literals and other syntax, checked inside skipped members.
      {"{\"x\":0,\"y\":-0,\"z\":-12.5e+10,\"w\":1E-2,\"v\":10e5,\"u\":0.0}", kEmpty},
      {"{\"x\":+1}", kFail},
      {"{\"x\":01}", kFail},
      {"{\"x\":-01}", kFail},
      {"{\"x\":-}", kFail},
      {"{\"x\":1.}", kFail},
      {"{\"x\":.5}", kFail},
      {"{\"x\":1e}", kFail},
      {"{\"x\":1e+}", kFail},
      {"{\"x\":0x10}", kFail},
      {"{\"x\":NaN}", kFail},
      {"{\"x\":Infinity}", kFail},
      {"{\"x\":-Infinity}", kFail},
      {"{\"x\":true,\"y\":false,\"z\":null}", kEmpty},
      {"{\"x\":True}", kFail},
      {"{\"x\":nul}", kFail},
      {"{\"x\":fals}", kFail},
      {"{\"x\":truex}", kFail},
      {"{\"x\":1/*c*/}", kFail},
      {"{\"x\":1}//c", kFail},
      {"/*c*/{}", kFail},
      {"{\"x\":1,}", kFail},
      {"{,}", kFail},
      {"{\"x\":[1,]}", kFail},
      {"{\"x\":[,1]}", kFail},
      {"{\"x\":[1,,2]}", kFail},
      {"{'token':'a'}", kFail},
      {"{\"x\":'a'}", kFail},
      {"{token:\"a\"}", kFail},
      {"{\"x\":[1 2]}", kFail},
      {"{\"x\":{\"a\" 1}}", kFail},
      {"{\"x\":{1:2}}", kFail},
      {"{\"x\":[}}", kFail},
      {"{\"x\":{]}", kFail},
      {"{\"x\":[1}", kFail},

      // Raw control bytes and escapes inside strings, in names, values and skipped values.
      {"{\"username\":\"a\x01\"}", kFail},
      {"{\"username\":\"a\tb\"}", kFail, "raw tab in a value"},
      {"{\"x\":\"\n\"}", kFail, "raw line feed in a skipped value"},
      {"{\"tok\x1F"
       "en\":\"a\"}",
       kFail, "raw control byte in a name"},
      {std::string("{\"x\":\"\0\"}", 9), kFail, "raw NUL in a skipped value"},
      {"{\"username\":\"\\x41\"}", kFail},
      {"{\"username\":\"\\u12\"}", kFail},
      {"{\"username\":\"\\u12G4\"}", kFail},
      {"{\"username\":\"\\U0041\"}", kFail},
      {"{\"username\":\"\\'\"}", kFail},
      {"{\"username\":\"\\a\"}", kFail},
      {"{\"x\":\"\\u12\"}", kFail, "bad escape in a skipped value"},
      {"{\"x\":\"\\", kFail, "reverse solidus at the end"},
      {"{\"username\":\"\\u00", kFail, "u-escape cut off at the end"},
      {"{\"username\":\"a\x7F/b\"}", username("a\x7F/b")},
      {"{\"username\":\"01234567\x01"
       "0123456789abcdef\"}",
       kFail, "raw control byte after a long run"},
      {"{\"x\":\"01234567\n0123456789abcdef\"}", kFail, "raw line feed after a long run"},

      // Member names: exact, else simple case folding; anything more selects nothing.
      {"{\"token\":\"t\",\"username\":\"u\",\"gamename\":\"g\"}", Fields{"t", "u", "g"}},
      {"{ \"gamename\" : \"g\" , \"token\" : \"t\" }", Fields{"t", "", "g"}},
      {"{\"TOKEN\":\"a\"}", token("a")},
      {"{\"Token\":\"a\"}", token("a")},
      {"{\"tOkEn\":\"a\",\"USERNAME\":\"u\",\"GameName\":\"g\"}", Fields{"a", "u", "g"}},
      {"{\"to\xE2\x84\xAA"
       "en\":\"a\"}",
       token("a"), "Kelvin sign for k"},
      {"{\"TO\\u212AEN\":\"a\"}", token("a"), "escaped Kelvin sign for K"},
      {"{\"u\xC5\xBF"
       "ername\":\"a\"}",
       username("a"), "long s for s"},
      {"{\"U\\u017FERNAME\":\"a\"}", username("a"), "escaped long s for S"},
      {"{\"\\u0074oken\":\"a\"}", token("a"), "escaped letter"},
      {"{\"to\xC5\xBF"
       "en\":\"a\"}",
       kEmpty, "long s is no k"},
      {"{\"u\xE2\x84\xAA"
       "ername\":\"a\"}",
       kEmpty, "Kelvin sign is no s"},
      {"{\"t\xC3\x96ken\":\"a\"}", kEmpty, "O with diaeresis is no o"},
      {"{\"tokens\":\"a\"}", kEmpty},
      {"{\"toke\":\"a\"}", kEmpty},
      {"{\" token\":\"a\"}", kEmpty},
      {"{\"token \":\"a\"}", kEmpty},
      {"{\"to ken\":\"a\"}", kEmpty},
      {"{\"token\\u0000\":\"a\"}", kEmpty},
      {"{\"tok\xFF"
       "en\":\"a\"}",
       kEmpty, "invalid byte in a name"},
      {"{\"\":\"a\"}", kEmpty},

      // Skipped members: whatever they hold, nested names are never matched.
      {"{\"x\":{\"token\":\"evil\",\"y\":[true,false,null,{\"z\":[]}]},\"token\":\"a\"}",
       token("a")},
      {"{\"x\":[{\"token\":\"evil\"},\"token\"]}", kEmpty},
      {"{\"x\":{\"token\":1}}", kEmpty, "a number nested under a selected name"},
      {"{\"x\":\"\xFF\",\"y\":\"\\uD800\"}", kEmpty, "broken text in skipped strings"},
      {"{\"x\":{},\"y\":[],\"z\":[[],{}],\"w\":{\"a\":{\"b\":{}}}}", kEmpty},
      {"{\"x\":[ 1 , { \"a\" : [ ] } ] , \"gamename\":\"g\"}", gamename("g")},
      {"{\"x\":{\"a\":1,}}", kFail},

      // Values of selected members: a string or null, nothing else.
      {"{\"token\":1}", kFail},
      {"{\"token\":-1.5}", kFail},
      {"{\"username\":true}", kFail},
      {"{\"gamename\":false}", kFail},
      {"{\"gamename\":{}}", kFail},
      {"{\"gamename\":[]}", kFail},
      {"{\"gamename\":[\"g\"]}", kFail},
      {"{\"TOKEN\":0}", kFail, "selected by folding"},
      {"{\"token\":\"t\",\"gamename\":1}", kFail, "earlier string is not kept"},
      {"{\"token\":\"t\"}x", kFail, "earlier string is not kept"},
      {"{\"token\":nul}", kFail},
      {"{\"token\":null,\"username\":null,\"gamename\":null}", kEmpty},
      {"{\"token\":\"a\",\"token\":null}", token("a"), "null leaves the field"},
      {"{\"token\":\"a\",\"token\":\"b\"}", token("b")},
      {"{\"token\":\"a\",\"TOKEN\":\"b\",\"x\":1}", token("b")},
      {"{\"username\":\"\"}", kEmpty},

      // Escapes.
      {"{\"username\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", username("\"\\/\b\f\n\r\t")},
      {"{\"username\":\"\\u0041\\u00e9\\u00C9\\u20AC\\uFFFD\"}",
       username("A\xC3\xA9\xC3\x89\xE2\x82\xAC" + R)},
      {"{\"username\":\"a\\u0000b\"}", username(std::string("a\0b", 3))},
      {"{\"username\":\"\\u003c\\u2028\\u2029\"}", username("<\xE2\x80\xA8\xE2\x80\xA9")},
      {"{\"username\":\"0123456789abcdef\\n0123456789abcdef\\\"\"}",
       username("0123456789abcdef\n0123456789abcdef\"")},

      // Surrogate escapes: a high one directly followed by a low one is one character;
      // every other surrogate escape is U+FFFD by itself.
      {"{\"username\":\"\\uD83D\\uDE00\"}", username("\xF0\x9F\x98\x80")},
      {"{\"username\":\"\\ud83d\\ude00\"}", username("\xF0\x9F\x98\x80")},
      {"{\"username\":\"\\uD800\\uDC00\\uDBFF\\uDFFF\"}",
       username("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")},
      {"{\"username\":\"\\uD83Dx\"}", username(R + "x")},
      {"{\"username\":\"\\uD83D\"}", username(R)},
      {"{\"username\":\"\\uDE00\"}", username(R)},
      {"{\"username\":\"\\uDE00\\uD83D\"}", username(R + R)},
      {"{\"username\":\"\\uDE00\\uDE00\"}", username(R + R)},
      {"{\"username\":\"\\uD83D\\uD83D\\uDE00\"}", username(R + "\xF0\x9F\x98\x80")},
      {"{\"username\":\"\\uD83D\\u0041\"}", username(R + "A")},
      {"{\"username\":\"\\uD83D\\n\"}", username(R + "\n")},
      {"{\"username\":\"\\uD83D\\\\uDE00\"}", username(R + "\\uDE00"), "escaped reverse solidus"},

      // Raw bytes: well-formed UTF-8 passes; each byte that begins no well-formed
      // sequence becomes U+FFFD and reading goes on with the next byte.
      {"{\"username\":\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}",
       username("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD")},
      {"{\"username\":\"\xC2\x80\xDF\xBF\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\"}",
       username("\xC2\x80\xDF\xBF\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"), "range edges"},
      {"{\"username\":\"a\x80"
       "b\"}",
       username("a" + R + "b"), "lone continuation"},
      {"{\"username\":\"\xBF\xBF\"}", username(R + R), "lone continuations"},
      {"{\"username\":\"\xC0\x80\"}", username(R + R), "C0 overlong NUL"},
      {"{\"username\":\"\xC1\xBF\"}", username(R + R), "C1"},
      {"{\"username\":\"\xF5\x80\x80\x80\"}", username(R + R + R + R), "F5"},
      {"{\"username\":\"\xF8\xFC\xFE\xFF\"}", username(R + R + R + R), "F8 to FF"},
      {"{\"username\":\"\xE0\x80\xAF\"}", username(R + R + R), "overlong 3-byte"},
      {"{\"username\":\"\xF0\x8F\xBF\xBF\"}", username(R + R + R + R), "overlong 4-byte"},
      {"{\"username\":\"\xED\xA0\x80\"}", username(R + R + R), "encoded surrogate"},
      {"{\"username\":\"\xED\xBF\xBF\"}", username(R + R + R), "encoded low surrogate"},
      {"{\"username\":\"\xF4\x90\x80\x80\"}", username(R + R + R + R), "above U+10FFFF"},
      {"{\"username\":\"\xE2\x82"
       "A\"}",
       username(R + R + "A"), "cut-off 3-byte sequence"},
      {"{\"username\":\"\xE2\x82\"}", username(R + R), "cut off by the closing quote"},
      {"{\"username\":\"\xF0\x9F\x98"
       "!\"}",
       username(R + R + R + "!"), "cut-off 4-byte"},
      {"{\"username\":\"\xC3\"}", username(R), "cut-off 2-byte"},
      {"{\"username\":\"\xC3\xC3\xA4\"}", username(R + "\xC3\xA4"), "lead before a sequence"},
      {"{\"username\":\"0123456789\xFF"
       "0123456789\xE2\x82\xAC"
       "0123456789\"}",
       username("0123456789" + R +
                "0123456789\xE2\x82\xAC"
                "0123456789"),
       "long mixed text"},
      {"{\"username\":\"\xC3\xA4"
       "0123456789abcdefghij\\n0123456789abcdefghij\xC3\xA4\x80\"}",
       username("\xC3\xA4"
                "0123456789abcdefghij\n0123456789abcdefghij\xC3\xA4" +
                R),
       "UTF-8, long ASCII runs and an escape"},

      // No nesting limit, and depth costs no stack.
      {"{\"x\":" + repeat("[", kDeep) + "}", kFail, "a million unclosed ["},
      {"{\"x\":" + repeat("[", kDeep) + repeat("]", kDeep) + ",\"token\":\"a\"}", token("a"),
       "a million nested arrays"},
      {"{\"x\":" + repeat("{\"a\":", kDeep) + "1" + repeat("}", kDeep) + ",\"token\":\"a\"}",
       token("a"), "a million nested objects"},
      {"{\"x\":" + repeat("[{\"token\":", kDeep / 2) + "2" + repeat("}]", kDeep / 2) + "}", kEmpty,
       "alternating arrays and objects"},
      {"{\"x\":" + repeat("[{\"a\":", 1000) + "2" + repeat("}]", 999) + "]]}", kFail,
       "closer of the wrong kind deep down"},
      {"{\"x\":" + repeat("[", 300) + repeat("]", 299) + "}", kFail, "one ] short"},
  };
}

// Checks the return value and the strings separately. The checks are EXPECT, not ASSERT, so one
// bad row does not hide the ones after it.
TEST(JsonReader, DecodesBodiesIntoFieldsOrFails) {
  // The returned vector is bound to the loop's hidden range reference, so it lives until the loop
  // ends and c stays valid.
  for (const Case& c : cases()) {
    // The trace ends with this pass of the loop, so a failure names its own row. PrintToString
    // escapes bytes that cannot be shown, such as control bytes.
    SCOPED_TRACE(c.label.empty() ? testing::PrintToString(c.body) : c.label);
    // New strings for each row, since null members and unselected names leave a field as it was
    // and would otherwise show the previous row's value.
    Fields got;
    // Entry i belongs to kKeys[i]. The pointers lead into got, which must outlive the call.
    const std::array<std::string*, 3> fields = {&got[0], &got[1], &got[2]};
    const bool ok = json::readStringFields(c.body, kKeys, fields);
    // An engaged optional means success even when its strings are all empty, as for the body null.
    if (c.expected) {
      EXPECT_TRUE(ok);
      // Comparing whole arrays also catches strays, such as a string taken from a nested token
      // member.
      EXPECT_EQ(got, *c.expected);
    } else {
      EXPECT_FALSE(ok);
      // The strings began empty, so one stored before the error would show here: in
      // {"token":"t","gamename":1} the good member comes first, yet token has to stay empty.
      EXPECT_EQ(got, kEmpty) << "a failing body changed a field";
    }
  }
}

// With keys that fold to each other, an exact name wins over the first folded one;
// key sets of any size work.
TEST(JsonReader, ExactNameWinsOverFoldedKeyAndAnyKeyCountWorks) {
  // Both keys fold to the same name, so only exact spelling can tell them apart.
  const std::array<std::string_view, 2> keys = {"Name", "name"};
  std::string a, b;
  const std::array<std::string*, 2> fields = {&a, &b};
  // The member name matches keys[1] exactly and gives b = 1, although keys[0] also folds to it.
  // NAME matches neither exactly and goes to the first key that folds to it, so a = 2. The R here
  // is the raw-string prefix, not the constant R.
  ASSERT_TRUE(json::readStringFields(R"({"name":"1","NAME":"2"})", keys, fields));
  EXPECT_EQ(a, "2");
  EXPECT_EQ(b, "1");

  // Eleven keys, against two and three elsewhere. The number in each name is its index, so k10
  // belongs to values[10].
  std::vector<std::string_view> manyKeys = {"k0", "k1", "k2", "k3", "k4", "k5",
                                            "k6", "k7", "k8", "k9", "k10"};
  // Sized before pointers to its elements are taken and not resized after, because growth would
  // move the strings and leave those pointers dangling.
  std::vector<std::string> values(manyKeys.size());
  std::vector<std::string*> many;
  for (auto& v : values) many.push_back(&v);
  // K10 is selected by folding and holds a string, but k9 holds a number, so the whole read fails
  // and values[10] must stay empty.
  EXPECT_FALSE(json::readStringFields(R"({"K10":"ten","k9":1.5e3})", manyKeys, many));
  EXPECT_EQ(values[10], "");
  // Uses the same strings again, which relies on the failed read having left them empty.
  ASSERT_TRUE(json::readStringFields(R"({"K10":"ten","k0":"zero"})", manyKeys, many));
  EXPECT_EQ(values[10], "ten");
  EXPECT_EQ(values[0], "zero");
  // A key the body does not mention leaves its string alone.
  EXPECT_EQ(values[5], "");
}

}  // namespace
