// The diagnostic lines of the HTTP layer.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace http {

/// Writes one diagnostic line to standard error, prefixed with the local date
/// and time ("2006/01/02 15:04:05 "), in a single write.
void logLine(std::string_view message);

/// What an exception says of itself, for a diagnostic line.
std::string messageOf(const std::exception_ptr& e);

}  // namespace http
