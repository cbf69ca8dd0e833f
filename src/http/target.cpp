// Request targets: their parts, percent-decoding and clean paths.
#include "http/target.h"

#include <algorithm>

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isControl(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace

bool validEscapes(std::string_view text);

std::optional<std::string> percentDecode(std::string_view text) {
  if (!validEscapes(text)) return std::nullopt;
  std::string out;
  out.resize(text.size());
  out.resize(writePercentDecoded(text, out.data()));
  return out;
}

std::size_t writePercentDecoded(std::string_view text, char* out) {
  char* const start = out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t pct = text.find('%', i);
    const std::string_view plain = text.substr(i, pct - i);
    out = std::copy(plain.begin(), plain.end(), out);
    if (pct == std::string_view::npos || pct + 2 >= text.size()) break;
    *out++ = static_cast<char>(hexValue(text[pct + 1]) * 16 + hexValue(text[pct + 2]));
    i = pct + 3;
  }
  return static_cast<std::size_t>(out - start);
}

bool validEscapes(std::string_view text) {
  for (std::size_t pct = text.find('%'); pct != std::string_view::npos;
       pct = text.find('%', pct + 1)) {
    if (pct + 2 >= text.size() || hexValue(text[pct + 1]) < 0 || hexValue(text[pct + 2]) < 0)
      return false;
  }
  return true;
}

std::optional<Target> parseTarget(std::string_view target, bool isConnect) {
  for (char c : target) {
    if (isControl(c) || c == ' ') return std::nullopt;
  }
  Target t;
  if (target == "*") return t;
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    if (isConnect) return t;  // authority form: no path
    // Absolute form: scheme "://" authority, then the path.
    std::size_t i = 0;
    while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
    if (i == 0 || rest.substr(i, 3) != "://") return std::nullopt;
    rest.remove_prefix(i + 3);
    const std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty()) {
    return std::nullopt;
  }
  const std::size_t q = rest.find('?');
  t.rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    t.hasQuery = true;
    t.query = rest.substr(q + 1);
  }
  if (!validEscapes(t.rawPath)) return std::nullopt;
  return t;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                       c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' ||
                       c == '@';
    if (plain) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace http
