// A Redis command's bytes: an array of bulk strings, as Redis reads commands.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace registry {

/// Appends one command, each argument one bulk string, to `out`: the bytes
/// hiredis's redisFormatCommandArgv makes, without its allocation and printf.
void appendCommand(std::string& out, std::span<const std::string_view> args);

}  // namespace registry
