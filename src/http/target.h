// Request targets: their parts, percent-decoding and clean paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

/// A request-target split into its path and its query, both still raw.
struct Target {
  std::string_view rawPath;  // percent escapes checked, not decoded; "" for "*"
  std::string_view query;    // without the "?"
  bool hasQuery = false;
};

/// Splits and decodes a request-target in origin form ("/a/b?q"), absolute
/// form ("http://host/a?q"), "*", or, for CONNECT, authority form. Returns
/// nothing when the target is not one of these or holds a bad percent escape.
std::optional<Target> parseTarget(std::string_view target, bool isConnect);

/// Percent-decodes `text`; nothing when an escape is not "%" and two hex digits.
std::optional<std::string> percentDecode(std::string_view text);
/// Writes the decoding of `text`, whose escapes must be valid, to `out`,
/// which has room for `text.size()` bytes; returns the bytes written.
std::size_t writePercentDecoded(std::string_view text, char* out);

/// `path` with every byte that may not stand in a URL path percent-encoded.
std::string escapePath(std::string_view path);

}  // namespace http
