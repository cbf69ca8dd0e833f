#pragma once

#include <span>
#include <string>
#include <string_view>

namespace json {

/// Decodes `text` as exactly one JSON value (strict RFC 8259, optional
/// whitespace around it) that must be an object or the literal null.
///
/// For an object, each member whose name equals one of `keys` byte for byte,
/// or else under Unicode simple case folding, selects the field with the same
/// index in `fields`: a string value sets it (invalid UTF-8 replaced by
/// U+FFFD), null leaves it, any other value fails. Members whose name selects
/// nothing are skipped with their whole value. The last string wins.
///
/// Returns false when the text is not valid JSON, is neither object nor null,
/// or a selected member holds a value that is neither string nor null; the
/// fields are then left as they were. Never recurses per nesting level.
bool readStringFields(std::string_view text, std::span<const std::string_view> keys,
                      std::span<std::string* const> fields);

}  // namespace json
