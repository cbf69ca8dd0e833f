// The encoding of a Redis command: an array of bulk strings, written straight
// into the caller's buffer.
#include "registry/redis_command.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace registry {

namespace {

/// Appends `prefix`, the decimal `number` and CRLF.
void appendHeader(std::string& out, char prefix, std::size_t number) {
  std::array<char, 24> text;
  text[0] = prefix;
  char* end = std::to_chars(text.data() + 1, text.data() + text.size() - 2, number).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(text.data(), static_cast<std::size_t>(end - text.data()));
}

}  // namespace

void appendCommand(std::string& out, std::span<const std::string_view> args) {
  appendHeader(out, '*', args.size());
  for (std::string_view arg : args) {
    appendHeader(out, '$', arg.size());
    out.append(arg);
    out.append("\r\n", 2);
  }
}

}  // namespace registry
