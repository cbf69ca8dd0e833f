// A Redis command's bytes, encoded as hiredis encodes them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace registry {

/// Appends one command, each argument one bulk string, to `out` as hiredis
/// encodes it. False (and `out` unchanged) when hiredis cannot.
bool appendCommand(std::string& out, std::span<const std::string_view> args);

}  // namespace registry
