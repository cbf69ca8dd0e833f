#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(JsonWriter, EscapesTextAsJsonString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text 50% off", R"("plain text 50% off")"},
      {" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~", R"(" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~")"},
      {"\x7F", "\"\x7F\""},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0B\x1B\x1F", R"("\u0001\u000b\u001b\u001f")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      // Well-formed UTF-8 is copied, except the two separators.
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\"\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      // Each byte that begins no well-formed sequence is \ufffd.
      {"a\x80"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xF5\xFE\xFF", R"("\ufffd\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xF0\x9F\x98!", R"("\ufffd\ufffd\ufffd!")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      // Long texts, where runs are copied in bulk.
      {"0123456789abcdefghij<0123456789abcdefghij\xE2\x80\xA8"
       "0123456789\xFF"
       "0123456789",
       R"("0123456789abcdefghij\u003c0123456789abcdefghij\u20280123456789\ufffd0123456789")"},
      {"01234567&01234567>01234567\"01234567\\01234567\x01"
       "01234567\t",
       R"("01234567\u002601234567\u003e01234567\"01234567\\01234567\u000101234567\t")"},
      {"\xC3\xA4"
       "0123456789abcdefghij&0123456789abcdefghij\xC3\xA4\x80",
       "\"\xC3\xA4"
       "0123456789abcdefghij\\u00260123456789abcdefghij\xC3\xA4\\ufffd\""},
      // Around the length up to which texts are first looked at byte by byte.
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {std::string(63, 'a') + "<", "\"" + std::string(63, 'a') + "\\u003c\""},
      {std::string(64, 'a') + "<", "\"" + std::string(64, 'a') + "\\u003c\""},
      {std::string(63, 'a') + "\xC3\xA4", "\"" + std::string(63, 'a') + "\xC3\xA4\""},
      {"token\xFF", R"("token\ufffd")"},
      {"0123456789\xC3\xBC"
       "0123456789\n",
       "\"0123456789\xC3\xBC"
       "0123456789\\n\""},
  };
  for (const auto& [text, expected] : cases) {
    // Shows the input with unprintable bytes escaped, since many rows differ only in those.
    SCOPED_TRACE(testing::PrintToString(text));
    // Starts with content, so that a call which clears or overwrites the string instead of
    // appending is caught.
    std::string out = "x";
    json::appendString(out, text);
    EXPECT_EQ(out, "x" + expected);
  }
}

}  // namespace
