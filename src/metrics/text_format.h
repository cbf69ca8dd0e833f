#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

/// The content type of a page in the Prometheus text exposition format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool isValidMetricName(std::string_view name);
/// Label names: [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (kept for
/// Prometheus's own labels).
bool isValidLabelName(std::string_view name);
/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

/// A label value with "\\", "\"" and line feed escaped.
void appendLabelValue(std::string& out, std::string_view value);
/// HELP text with "\\" and line feed escaped.
void appendHelp(std::string& out, std::string_view help);

/// Sample values: integers in decimal, doubles in their shortest exact form
/// (exponent below 1e-4 and from 1e+6 on, as Prometheus's own clients write
/// them) with "+Inf", "-Inf" and "NaN".
void appendValue(std::string& out, std::uint64_t value);
void appendValue(std::string& out, std::int64_t value);
void appendValue(std::string& out, double value);

}  // namespace metrics
