// Header field names, and the ones the server writes itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

/// A header name fixed when the program is built and written in canonical
/// form ("Content-Type", "Access-Control-Allow-Origin"): checked at compile
/// time, so a reply keeps it as a view of the text, with no copy and no
/// canonicalisation. Names that come from elsewhere take the string_view
/// overloads of ResponseWriter, which canonicalise them.
class FieldName {
 public:
  /// Does not compile unless `name` is a non-empty field name in canonical
  /// form: token characters only, the first letter and every letter after
  /// "-" upper case, the others lower case.
  explicit consteval FieldName(const char* name) : text_(name) {
    if (!isCanonical(text_)) throw "a FieldName must be a canonical header name";
  }

  constexpr std::string_view text() const { return text_; }
  constexpr std::size_t size() const { return text_.size(); }

  /// Whether `name` is a valid header name written exactly as
  /// canonicalHeaderName() would write it.
  static constexpr bool isCanonical(std::string_view name) {
    if (name.empty()) return false;
    bool upper = true;
    for (char c : name) {
      const bool lowerLetter = c >= 'a' && c <= 'z';
      const bool upperLetter = c >= 'A' && c <= 'Z';
      const bool other = (c >= '0' && c <= '9') ||
                         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      if (!lowerLetter && !upperLetter && !other) return false;
      if (upper ? lowerLetter : upperLetter) return false;
      upper = c == '-';
    }
    return true;
  }

 private:
  std::string_view text_;
};

/// The names this service's own code writes.
namespace field {
inline constexpr FieldName kAccessControlAllowHeaders{"Access-Control-Allow-Headers"};
inline constexpr FieldName kAccessControlAllowMethods{"Access-Control-Allow-Methods"};
inline constexpr FieldName kAccessControlAllowOrigin{"Access-Control-Allow-Origin"};
inline constexpr FieldName kConnection{"Connection"};
inline constexpr FieldName kContentType{"Content-Type"};
inline constexpr FieldName kLocation{"Location"};
inline constexpr FieldName kRetryAfter{"Retry-After"};
inline constexpr FieldName kVary{"Vary"};
inline constexpr FieldName kXContentTypeOptions{"X-Content-Type-Options"};
}  // namespace field

}  // namespace http
