#include "http/target.h"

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

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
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
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    t.hasQuery = true;
    t.query = rest.substr(q + 1);
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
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
