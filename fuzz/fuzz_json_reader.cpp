// Fuzzes json::readStringFields with the keys of a game record.
//
// Checked for every input:
// - the reader agrees with an independent RFC 8259 grammar check: it fails on
//   every text that is not exactly one JSON value, on every value that is
//   neither an object nor null, and on an object whose member named exactly
//   like a key holds something other than a string or null; it succeeds on
//   null and on every object whose members all hold strings or null;
// - a failure leaves the fields as they were;
// - every field of a success is valid UTF-8;
// - writing the decoded fields as an object with json::appendString and
//   reading that back gives the same fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"token", "username", "gamename"};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

/// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    const std::uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

enum class Kind { kNone, kObject, kArray, kString, kNumber, kLiteral, kNull };

/// A recursive-descent check of the JSON grammar, written from RFC 8259 and
/// sharing nothing with the reader.
class Grammar {
 public:
  explicit Grammar(std::string_view text) : s_(text) {}

  /// The kind of the one value the text holds, or kNone when the text is not
  /// exactly one JSON value with optional whitespace around it.
  Kind check() {
    skipSpace();
    const Kind kind = value(0, true);
    if (kind == Kind::kNone) return Kind::kNone;
    skipSpace();
    return i_ == s_.size() ? kind : Kind::kNone;
  }
  /// The nesting went too deep for this checker; its verdict means nothing.
  bool tooDeep() const { return tooDeep_; }
  /// For a top-level object: every member holds a string or null.
  bool onlyTextMembers() const { return onlyText_; }
  /// For a top-level object: a member named exactly like a key (no escapes)
  /// holds something other than a string or null.
  bool keyWithOtherValue() const { return keyWithOther_; }

 private:
  static constexpr int kMaxDepth = 2000;

  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // At the opening quotation mark; `raw` receives the text between the quotes.
  bool string(std::string_view* raw) {
    const std::size_t start = ++i_;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        if (raw != nullptr) *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (atEnd()) return false;
        const char e = peek();
        if (e == 'u') {
          if (s_.size() - i_ < 5) return false;
          for (std::size_t k = 1; k <= 4; ++k) {
            if (!hex(s_[i_ + k])) return false;
          }
          i_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      }
      ++i_;  // any other byte; invalid UTF-8 is the reader's to replace
    }
    return false;
  }

  bool digits() {
    if (atEnd() || !digit(peek())) return false;
    while (!atEnd() && digit(peek())) ++i_;
    return true;
  }

  bool number() {
    if (peek() == '-') ++i_;
    if (atEnd()) return false;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  Kind value(int depth, bool top) {
    if (depth > kMaxDepth) {
      tooDeep_ = true;
      return Kind::kNone;
    }
    if (atEnd()) return Kind::kNone;
    switch (peek()) {
      case '{':
        return object(depth, top) ? Kind::kObject : Kind::kNone;
      case '[':
        return array(depth) ? Kind::kArray : Kind::kNone;
      case '"':
        return string(nullptr) ? Kind::kString : Kind::kNone;
      case 't':
        return literal("true") ? Kind::kLiteral : Kind::kNone;
      case 'f':
        return literal("false") ? Kind::kLiteral : Kind::kNone;
      case 'n':
        return literal("null") ? Kind::kNull : Kind::kNone;
      default:
        if (peek() == '-' || digit(peek())) return number() ? Kind::kNumber : Kind::kNone;
        return Kind::kNone;
    }
  }

  bool object(int depth, bool top) {
    ++i_;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return false;
      std::string_view name;
      if (!string(&name)) return false;
      skipSpace();
      if (atEnd() || peek() != ':') return false;
      ++i_;
      skipSpace();
      const Kind kind = value(depth + 1, false);
      if (kind == Kind::kNone) return false;
      if (top && kind != Kind::kString && kind != Kind::kNull) {
        onlyText_ = false;
        for (std::string_view key : kKeys) keyWithOther_ = keyWithOther_ || name == key;
      }
      skipSpace();
      if (atEnd()) return false;
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
    }
  }

  bool array(int depth) {
    ++i_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (value(depth + 1, false) == Kind::kNone) return false;
      skipSpace();
      if (atEnd()) return false;
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool tooDeep_ = false;
  bool onlyText_ = true;
  bool keyWithOther_ = false;
};

struct Record {
  std::array<std::string, 3> fields;

  bool read(std::string_view text) {
    std::array<std::string*, 3> targets{&fields[0], &fields[1], &fields[2]};
    return json::readStringFields(text, kKeys, targets);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Start from values no body is likely to hold, to see what the reader changed.
  const Record before{{"\x01token before", "\x01username before", "\x01gamename before"}};
  Record record = before;
  const bool ok = record.read(text);

  Grammar grammar(text);
  const Kind kind = grammar.check();
  if (!grammar.tooDeep()) {
    if (kind == Kind::kNone && ok) fail("accepted a text that is not one JSON value");
    if (kind != Kind::kNone && kind != Kind::kObject && kind != Kind::kNull && ok) {
      fail("accepted a top-level value that is neither object nor null");
    }
    if (kind == Kind::kNull && !ok) fail("refused the literal null");
    if (kind == Kind::kObject && grammar.onlyTextMembers() && !ok) {
      fail("refused an object whose members all hold strings or null");
    }
    if (kind == Kind::kObject && grammar.keyWithOtherValue() && ok) {
      fail("accepted a key member holding neither string nor null");
    }
  }

  if (!ok) {
    if (record.fields != before.fields) fail("a failed read changed a field");
    return 0;
  }
  if (kind == Kind::kNull && record.fields != before.fields) fail("null changed a field");
  for (const std::string& field : record.fields) {
    if (!validUtf8(field)) fail("a decoded field is not valid UTF-8");
  }

  std::string written = "{";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (i > 0) written += ',';
    json::appendString(written, kKeys[i]);
    written += ':';
    json::appendString(written, record.fields[i]);
  }
  written += '}';
  Record again;
  if (!again.read(written)) fail("the written record does not read back");
  if (again.fields != record.fields) fail("the written record reads back different");
  return 0;
}
