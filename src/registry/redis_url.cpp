// The reading of Redis URLs and their text for log lines.
#include "registry/redis_url.h"

#include <arpa/inet.h>

#include <charconv>

namespace registry {

namespace {

/// The schemes, by [cluster][tls].
constexpr std::string_view kSchemes[2][2] = {{"redis://", "rediss://"},
                                             {"redis-cluster://", "rediss-cluster://"}};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

/// Decimal digits only, no sign, at most `max`.
template <class Int>
bool parseNumber(std::string_view text, Int max, Int& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool parseNode(std::string_view text, NodeAddress& node, std::string& error) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      error = "unclosed '[' in \"" + std::string(text) + "\"";
      return false;
    }
    host = text.substr(1, close - 1);
    in6_addr address;
    if (!::inet_pton(AF_INET6, std::string(host).c_str(), &address)) {
      error = "\"" + std::string(host) + "\" is not an IPv6 address";
      return false;
    }
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (rest.find(':', 1) != std::string_view::npos) {
      error = "an IPv6 address goes in brackets: \"" + std::string(text) + "\"";
      return false;
    }
    if (host.empty()) {
      error = "missing host in \"" + std::string(text) + "\"";
      return false;
    }
    for (char c : host) {
      if (!isHostNameChar(c)) {
        error = "bad host name \"" + std::string(host) + "\"";
        return false;
      }
    }
  }
  if (rest.empty() || rest.front() != ':') {
    error = "missing port in \"" + std::string(text) + "\" (HOST:PORT)";
    return false;
  }
  std::uint16_t port = 0;
  if (!parseNumber<std::uint16_t>(rest.substr(1), 65535, port) || port == 0) {
    error = "bad port in \"" + std::string(text) + "\"";
    return false;
  }
  node.host = std::string(host);
  node.port = port;
  return true;
}

/// `text` with every byte but letters, digits and "-._~" percent-encoded.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (isHostNameChar(c) || c == '~') {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

std::optional<RedisUrl> parseRedisUrl(std::string_view text, std::string& error) {
  RedisUrl url;
  bool known = false;
  for (const bool cluster : {false, true}) {
    for (const bool tls : {false, true}) {
      const std::string_view scheme = kSchemes[cluster][tls];
      if (known || !startsWithNoCase(text, scheme)) continue;
      known = true;
      url.cluster = cluster;
      url.tls = tls;
      text.remove_prefix(scheme.size());
    }
  }
  if (!known) {
    error =
        "a registry URL starts with redis:// or redis-cluster://, or over TLS rediss:// or "
        "rediss-cluster://";
    return std::nullopt;
  }

  // No '@' can stand in a host, a port or a database number, so the last one
  // ends the credentials, whatever they hold.
  const std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = text.substr(0, at);
    const std::size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) {
      error = "credentials go as USER:PASSWORD@ (USER may be empty)";
      return std::nullopt;
    }
    std::string password;
    if (!percentDecode(credentials.substr(0, colon), url.user) ||
        !percentDecode(credentials.substr(colon + 1), password)) {
      error = "bad percent escape in the user or password";
      return std::nullopt;
    }
    url.password = std::move(password);
    text.remove_prefix(at + 1);
  }

  if (text.find_first_of("?#") != std::string_view::npos) {
    error = "a registry URL takes no query or fragment";
    return std::nullopt;
  }
  const std::size_t slash = text.find('/');
  std::string_view nodes = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view path = text.substr(slash + 1);
    if (url.cluster) {
      error = "a cluster has no database number: \"/" + std::string(path) + "\"";
      return std::nullopt;
    }
    if (!path.empty() && !parseNumber<int>(path, 2147483647, url.db)) {
      error = "bad database number \"" + std::string(path) + "\"";
      return std::nullopt;
    }
  }
  if (nodes.empty()) {
    error = "missing HOST:PORT";
    return std::nullopt;
  }
  for (;;) {
    const std::size_t comma = nodes.find(',');
    NodeAddress node;
    if (!parseNode(nodes.substr(0, comma), node, error)) return std::nullopt;
    url.nodes.push_back(std::move(node));
    if (comma == std::string_view::npos) break;
    nodes.remove_prefix(comma + 1);
  }
  if (!url.cluster && url.nodes.size() > 1) {
    error = std::string(kSchemes[0][url.tls]) + " names one server; " +
            std::string(kSchemes[1][url.tls]) + " takes several seed nodes";
    return std::nullopt;
  }
  return url;
}

std::string displayUrl(const RedisUrl& url) {
  std::string text(kSchemes[url.cluster][url.tls]);
  if (url.password) text += percentEncode(url.user) + ":***@";
  for (std::size_t i = 0; i < url.nodes.size(); ++i) {
    if (i > 0) text += ',';
    const NodeAddress& node = url.nodes[i];
    const bool ipv6 = node.host.find(':') != std::string::npos;
    text += ipv6 ? "[" + node.host + "]" : node.host;
    text += ':' + std::to_string(node.port);
  }
  if (!url.cluster && url.db != 0) text += '/' + std::to_string(url.db);
  return text;
}

std::string nodeText(const NodeAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace registry
