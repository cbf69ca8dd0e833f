// The monotonic clock of the connections' deadlines.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

/// The current time as an HTTP date (IMF-fixdate, GMT), formatted at most once
/// a second per thread.
std::string_view currentHttpDate();

/// A cheap monotonic clock in whole seconds, for connection deadlines.
std::int64_t monotonicSeconds();

}  // namespace http
