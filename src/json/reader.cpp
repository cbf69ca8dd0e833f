#include "json/reader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/utf8.h"

// The reader makes one pass over the text that checks the whole grammar and
// notes, for every field, where the content of the last string that selected
// it lies. Only when the pass succeeds are those strings decoded into the
// fields, so a failing text never touches them. Nested values are skipped by
// a loop with an explicit stack of one bit per open container, so nesting
// depth costs no call depth.

namespace json {
namespace {

using detail::Byte;

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

bool isWhitespace(Byte c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(Byte c) {
  return c >= '0' && c <= '9';
}

int hexValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHex4(const Byte* p) {
  return hexValue(p[0]) >= 0 && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0 && hexValue(p[3]) >= 0;
}

std::uint32_t hex4(const Byte* p) {
  return static_cast<std::uint32_t>(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 |
                                    hexValue(p[2]) << 4 | hexValue(p[3]));
}

const Byte* skipWhitespace(const Byte* p, const Byte* end) {
  while (p != end && isWhitespace(*p)) ++p;
  return p;
}

bool startsWith(const Byte* p, const Byte* end, std::string_view word) {
  return static_cast<std::size_t>(end - p) >= word.size() &&
         std::memcmp(p, word.data(), word.size()) == 0;
}

// Bytes that may stand unescaped in a string and end no run: everything from
// 0x20 up except the quotation mark and the reverse solidus.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool hasStringSpecial(std::uint64_t w) {
  return (detail::anyEqual(w, '"') | detail::anyEqual(w, '\\') | detail::anyBelow(w, 0x20)) != 0;
}

// Checks the string whose content starts at `p` (just after its opening
// quotation mark) and returns its closing quotation mark, or nullptr when the
// string breaks the grammar. With kTrackAscii, `ascii` is cleared when the
// content holds an escape or a byte above 0x7F, that is when its decoded text
// may differ from its raw bytes.
template <bool kTrackAscii>
const Byte* scanString(const Byte* p, const Byte* end, bool& ascii) {
  std::uint64_t seen = 0;  // every plain byte ORed together, for the high bit
  for (;;) {
    while (end - p >= 8) {
      const std::uint64_t w = detail::load64(p);
      if (hasStringSpecial(w)) break;
      if constexpr (kTrackAscii) seen |= w;
      p += 8;
    }
    while (p != end && kPlainInString[*p]) {
      if constexpr (kTrackAscii) seen |= *p;
      ++p;
    }
    if (p == end) return nullptr;
    if (*p == '"') {
      if constexpr (kTrackAscii) {
        if (seen & detail::kHighs) ascii = false;
      }
      return p;
    }
    if (*p != '\\') return nullptr;  // a raw control byte
    if constexpr (kTrackAscii) ascii = false;
    if (++p == end) return nullptr;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        if (end - p < 5 || !isHex4(p + 1)) return nullptr;
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
}

const Byte* skipString(const Byte* p, const Byte* end) {
  bool unused = true;
  return scanString<false>(p, end, unused);
}

void appendReplacement(std::string& out) {
  out.append("\xEF\xBF\xBD", 3);
}

// Decodes one escape; `p` is just after its reverse solidus. The escape has
// already passed scanString.
const Byte* decodeEscape(const Byte* p, const Byte* end, std::string& out) {
  switch (*p) {
    case 'b':
      out.push_back('\b');
      return p + 1;
    case 'f':
      out.push_back('\f');
      return p + 1;
    case 'n':
      out.push_back('\n');
      return p + 1;
    case 'r':
      out.push_back('\r');
      return p + 1;
    case 't':
      out.push_back('\t');
      return p + 1;
    case 'u':
      break;
    default:  // quotation mark, reverse solidus, solidus
      out.push_back(static_cast<char>(*p));
      return p + 1;
  }
  std::uint32_t cp = hex4(p + 1);
  p += 5;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // A high surrogate pairs only with a low one that follows at once; any
    // other surrogate stands for U+FFFD on its own.
    if (cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const std::uint32_t low = hex4(p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        detail::appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return p + 6;
      }
    }
    cp = 0xFFFD;
  }
  detail::appendUtf8(out, cp);
  return p;
}

// Replaces `out` by the text of the string content [p, end), which has
// already passed scanString.
void decodeString(const Byte* p, const Byte* end, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(end - p));
  while (p != end) {
    const Byte* run = p;
    for (;;) {
      while (end - p >= 8) {
        const std::uint64_t w = detail::load64(p);
        if (((w & detail::kHighs) | detail::anyEqual(w, '\\')) != 0) break;
        p += 8;
      }
      // Byte by byte until an escape or a broken sequence, or until plain
      // ASCII runs long enough to be worth testing word by word again.
      std::size_t ascii = 0;
      while (p != end && ascii < 16) {
        if (*p < 0x80) {
          if (*p == '\\') break;
          ++p;
          ++ascii;
          continue;
        }
        const std::size_t n = detail::wellFormedLength(p, end);
        if (n == 0) break;
        p += n;
        ascii = 0;
      }
      if (ascii < 16) break;
    }
    detail::appendBytes(out, run, p);
    if (p == end) break;
    if (*p == '\\') {
      p = decodeEscape(p + 1, end, out);
    } else {
      appendReplacement(out);  // this byte begins no well-formed sequence
      ++p;
    }
  }
}

// One code point of a text read from `p`, case-folded. A byte that begins no
// well-formed sequence is returned as a value no code point has.
std::uint32_t nextFolded(const Byte*& p, const Byte* end) {
  const Byte c = *p;
  if (c < 0x80) {
    ++p;
    return c >= 'A' && c <= 'Z' ? c + 0x20u : c;
  }
  const std::size_t n = detail::wellFormedLength(p, end);
  if (n == 0) {
    ++p;
    return 0x80000000u | c;
  }
  std::uint32_t cp = c & (0x7Fu >> n);
  for (std::size_t i = 1; i < n; ++i) cp = cp << 6 | (p[i] & 0x3Fu);
  p += n;
  // Simple case folding for every code point that folds to an ASCII letter.
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return cp;
}

bool equalFolded(std::string_view a, std::string_view b) {
  auto pa = reinterpret_cast<const Byte*>(a.data());
  auto pb = reinterpret_cast<const Byte*>(b.data());
  const Byte* ea = pa + a.size();
  const Byte* eb = pb + b.size();
  while (pa != ea && pb != eb) {
    if (nextFolded(pa, ea) != nextFolded(pb, eb)) return false;
  }
  return pa == ea && pb == eb;
}

std::size_t selectField(std::string_view name, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFolded(name, keys[i])) return i;
  }
  return kNoField;
}

// One bit per open container (set for an object), kept in place for the
// first levels and on the heap beyond them.
class NestingStack {
 public:
  bool empty() const { return depth_ == 0; }
  void push(bool object) {
    if (depth_ >= kInlineBits && (depth_ - kInlineBits) / 64 == spill_.size()) spill_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    std::uint64_t& w = word(depth_);
    if (depth_ % 64 == 0) w = 0;  // the first bit of a word; the others are set before use
    w = object ? (w | bit) : (w & ~bit);
    ++depth_;
  }
  void pop() { --depth_; }
  bool topIsObject() { return (word(depth_ - 1) >> ((depth_ - 1) % 64) & 1) != 0; }

 private:
  static constexpr std::size_t kInlineBits = 256;
  std::uint64_t& word(std::size_t level) {
    return level < kInlineBits ? inline_[level / 64] : spill_[(level - kInlineBits) / 64];
  }
  std::size_t depth_ = 0;
  std::array<std::uint64_t, kInlineBits / 64> inline_;  // cleared word by word in push
  std::vector<std::uint64_t> spill_;
};

const Byte* skipNumber(const Byte* p, const Byte* end) {
  if (*p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (++p != end && isDigit(*p)) {
    }
  } else {
    return nullptr;
  }
  if (p != end && *p == '.') {
    if (++p == end || !isDigit(*p)) return nullptr;
    while (++p != end && isDigit(*p)) {
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    if (++p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return nullptr;
    while (++p != end && isDigit(*p)) {
    }
  }
  return p;
}

// Checks a member name and its colon; returns the start of the member's
// value, or nullptr.
const Byte* skipMemberName(const Byte* p, const Byte* end) {
  if (p == end || *p != '"') return nullptr;
  p = skipString(p + 1, end);
  if (p == nullptr) return nullptr;
  p = skipWhitespace(p + 1, end);
  if (p == end || *p != ':') return nullptr;
  return skipWhitespace(p + 1, end);
}

// Checks the value that starts at `p` and returns the byte after it, or
// nullptr. `stack` is empty on entry and on a successful return.
const Byte* skipValue(const Byte* p, const Byte* end, NestingStack& stack) {
  for (;;) {
    if (p == end) return nullptr;
    switch (*p) {
      case '"':
        p = skipString(p + 1, end);
        if (p == nullptr) return nullptr;
        ++p;
        break;
      case '{':
        p = skipWhitespace(p + 1, end);
        if (p != end && *p == '}') {
          ++p;
          break;
        }
        stack.push(true);
        p = skipMemberName(p, end);
        if (p == nullptr) return nullptr;
        continue;
      case '[':
        p = skipWhitespace(p + 1, end);
        if (p != end && *p == ']') {
          ++p;
          break;
        }
        stack.push(false);
        continue;
      case 't':
        if (!startsWith(p, end, "true")) return nullptr;
        p += 4;
        break;
      case 'f':
        if (!startsWith(p, end, "false")) return nullptr;
        p += 5;
        break;
      case 'n':
        if (!startsWith(p, end, "null")) return nullptr;
        p += 4;
        break;
      default:
        p = skipNumber(p, end);
        if (p == nullptr) return nullptr;
        break;
    }
    // A value is complete: close the containers it completes, then go on
    // with the next element or member.
    for (;;) {
      if (stack.empty()) return p;
      p = skipWhitespace(p, end);
      if (p == end) return nullptr;
      const bool object = stack.topIsObject();
      if (*p == ',') {
        p = skipWhitespace(p + 1, end);
        if (object) {
          p = skipMemberName(p, end);
          if (p == nullptr) return nullptr;
        }
        break;
      }
      if (*p != (object ? '}' : ']')) return nullptr;
      ++p;
      stack.pop();
    }
  }
}

// Where the content of the last string that selected a field lies; begin
// is null while no string has selected the field.
struct Pending {
  const Byte* begin;
  const Byte* end;
};

}  // namespace

bool readStringFields(std::string_view text, std::span<const std::string_view> keys,
                      std::span<std::string* const> fields) {
  const std::size_t count = std::min(keys.size(), fields.size());
  keys = keys.first(count);
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();

  p = skipWhitespace(p, end);
  if (p == end) return false;
  if (*p == 'n') return startsWith(p, end, "null") && skipWhitespace(p + 4, end) == end;
  if (*p != '{') return false;  // any other top-level value fails, valid or not

  constexpr std::size_t kInlinePending = 8;
  std::array<Pending, kInlinePending> inlinePending;  // only the first `count` are used
  std::vector<Pending> heapPending;
  Pending* pending = inlinePending.data();
  if (count > kInlinePending) {
    heapPending.resize(count);
    pending = heapPending.data();
  }
  for (std::size_t i = 0; i < count; ++i) pending[i] = Pending{nullptr, nullptr};
  std::string decodedName;  // used only for names holding escapes or non-ASCII bytes
  NestingStack stack;

  p = skipWhitespace(p + 1, end);
  if (p != end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (p == end || *p != '"') return false;
      const Byte* const nameBegin = p + 1;
      bool ascii = true;
      p = scanString<true>(nameBegin, end, ascii);
      if (p == nullptr) return false;
      std::string_view name(reinterpret_cast<const char*>(nameBegin),
                            static_cast<std::size_t>(p - nameBegin));
      if (!ascii) {
        decodeString(nameBegin, p, decodedName);
        name = decodedName;
      }
      p = skipWhitespace(p + 1, end);
      if (p == end || *p != ':') return false;
      p = skipWhitespace(p + 1, end);
      if (p == end) return false;

      const std::size_t field = selectField(name, keys);
      if (field == kNoField) {
        p = skipValue(p, end, stack);
        if (p == nullptr) return false;
      } else if (*p == '"') {
        const Byte* const valueBegin = p + 1;
        p = skipString(valueBegin, end);
        if (p == nullptr) return false;
        pending[field] = Pending{valueBegin, p};
        ++p;
      } else if (startsWith(p, end, "null")) {
        p += 4;
      } else {
        return false;  // a selected member holds neither a string nor null
      }

      p = skipWhitespace(p, end);
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      p = skipWhitespace(p + 1, end);
    }
  }
  if (skipWhitespace(p, end) != end) return false;

  for (std::size_t i = 0; i < count; ++i) {
    if (pending[i].begin != nullptr && fields[i] != nullptr) {
      decodeString(pending[i].begin, pending[i].end, *fields[i]);
    }
  }
  return true;
}

}  // namespace json
