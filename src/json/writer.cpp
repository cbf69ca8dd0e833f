#include "json/writer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "json/utf8.h"

namespace json {
namespace {

using detail::Byte;

// ASCII bytes that are written escaped.
constexpr std::array<bool, 128> kEscapedAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

// Bytes copied as they are wherever they stand: ASCII that is not escaped.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 128; ++c) t[c] = !kEscapedAscii[c];
  return t;
}();

// Up to this length a text is first looked at byte by byte: a word at a time
// pays only on longer ones.
constexpr std::size_t kShortText = 64;

// Whether some byte of `w` is escaped or begins a multi-byte sequence.
bool needsCare(std::uint64_t w) {
  return ((w & detail::kHighs) | detail::anyBelow(w, 0x20) | detail::anyEqual(w, '"') |
          detail::anyEqual(w, '\\') | detail::anyEqual(w, '<') | detail::anyEqual(w, '>') |
          detail::anyEqual(w, '&')) != 0;
}

void appendAsciiEscape(std::string& out, Byte c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
      return;
    }
  }
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR are E2 80 A8 / A9.
bool isLineOrParagraphSeparator(const Byte* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  if (text.size() <= kShortText) {
    // Short texts, names and tokens mostly, are plain ASCII: one look at each
    // byte, and one copy.
    const Byte* q = p;
    while (q != end && kPlainByte[*q]) ++q;
    if (q == end) {
      const std::size_t at = out.size();
      out.resize(at + text.size() + 2);
      char* const o = out.data() + at;
      o[0] = '"';
      std::copy(text.begin(), text.end(), o + 1);
      o[text.size() + 1] = '"';
      return;
    }
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (p != end) {
    // The longest run from p that is copied unchanged.
    const Byte* const run = p;
    std::size_t sequence = 0;
    for (;;) {
      while (end - p >= 8 && !needsCare(detail::load64(p))) p += 8;
      // Byte by byte until a byte to escape, or until plain ASCII runs long
      // enough to be worth testing word by word again.
      std::size_t ascii = 0;
      while (p != end && ascii < 16) {
        if (*p < 0x80) {
          if (kEscapedAscii[*p]) break;
          ++p;
          ++ascii;
          continue;
        }
        sequence = detail::wellFormedLength(p, end);
        if (sequence == 0 || (sequence == 3 && isLineOrParagraphSeparator(p))) break;
        p += sequence;
        ascii = 0;
      }
      if (ascii < 16) break;
    }
    detail::appendBytes(out, run, p);
    if (p == end) break;
    if (*p < 0x80) {
      appendAsciiEscape(out, *p);
      ++p;
    } else if (sequence == 0) {
      out.append("\\ufffd", 6);  // this byte begins no well-formed sequence
      ++p;
    } else {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    }
  }
  out.push_back('"');
}

}  // namespace json
