/*
 * Validates names and text for the metrics page and appends escaped text and numbers to it. The
 * validators only answer yes or no; the append functions do not validate, so callers check first
 * and then append to the end of the same growing string.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {
// Compares ranges directly, so the answer does not depend on the locale as isalpha() would.
bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

template <class T>
void appendChars(std::string& out, T value) {
  // A 64-bit integer needs at most 20 characters, so the conversion always fits and ec needs no
  // test.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}
}  // namespace

bool isValidMetricName(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_' && c != ':') return false;
  }
  return true;
}

bool isValidLabelName(std::string_view name) {
  if (name.empty() || isDigit(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t code;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, code = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, code = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, code = b & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (c & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 9F BF decodes to 7FF, which fits two bytes,
    // ED A0 80 to the surrogate D800, and F4 90 80 80 to 110000, past the last code point.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

namespace {

// Backslash and line feed escaped, and quotation marks too where `quotes`.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, true);
}

void appendHelp(std::string& out, std::string_view help) {
  appendEscaped(out, help, false);
}

void appendValue(std::string& out, std::uint64_t value) {
  appendChars(out, value);
}

void appendValue(std::string& out, std::int64_t value) {
  appendChars(out, value);
}

void appendValue(std::string& out, double value) {
  // to_chars would write "nan" and "inf", not the spellings the page uses.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest exact digits, in the style of printf's %g, as Go writes
    // them: "0.0001", "100000", "1e+06".
    char buffer[32];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
    out.append(buffer, end);
  }
}

}  // namespace metrics
