// The diagnostic lines of the HTTP layer.
#pragma once

#include <string_view>

namespace http {

/// Writes one diagnostic line to standard error, prefixed with the local date
/// and time ("2006/01/02 15:04:05 "), in a single write.
void logLine(std::string_view message);

}  // namespace http
