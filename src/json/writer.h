#pragma once

#include <string>
#include <string_view>

namespace json {

/// Appends `text` to `out` as a JSON string: quoted, with the control bytes,
/// the quotation mark, the reverse solidus, "<", ">", "&", U+2028 and U+2029
/// escaped, well-formed UTF-8 copied raw and every byte that begins no
/// well-formed sequence written as \ufffd.
void appendString(std::string& out, std::string_view text);

}  // namespace json
