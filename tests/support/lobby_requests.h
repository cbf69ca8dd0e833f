#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

/// The bytes of a keep-alive HTTP/1.1 create or join request.
std::string createRequest(std::string_view username, std::string_view gamename);
std::string joinRequest(std::string_view token);
/// A GET of `path` that asks for the connection to be closed after it.
std::string getRequest(std::string_view path);

/// The status code of a reply's status line; 0 when there is none.
int statusOf(std::string_view reply);
/// The value of a reply's header field `name` (as sent, first one); nothing
/// when it has none.
std::optional<std::string> headerOf(std::string_view reply, std::string_view name);
/// The token of a create reply's body, or "" when it carries none.
std::string tokenOf(std::string_view body);

/// The value of the sample `series` (name and labels, as printed) on a page
/// in the Prometheus text format; nothing when the page has no such line.
std::optional<double> sampleOf(std::string_view page, std::string_view series);

}  // namespace testing_support
