#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cors {

/// The request headers that a preflight may ask for, in canonical form.
inline constexpr std::string_view kAllowedHeaders[] = {"Origin", "Accept", "Content-Type",
                                                       "X-Requested-With"};

/// Splits an "Access-Control-Request-Headers" value into header names.
///
/// The value is scanned byte by byte. Letters are recased so that a letter
/// that begins a word is upper case and every other letter lower case; "-",
/// "_" and digits are kept as they are; every other byte is dropped. A space,
/// a comma or the last byte of the value ends the current name, which is
/// appended unless it is empty. A word begins at the start, after a name has
/// ended and after "-" or "_"; any other byte (a digit or a dropped byte
/// included) makes the next letter lower case. A separator that ends no name
/// changes nothing.
std::vector<std::string> splitHeaderList(std::string_view value);

/// Calls `visit(std::string_view name)` for each name that splitHeaderList
/// would return, in order, without building the list. `visit` returns false
/// to stop the scan early. The view passed to `visit` is only valid during
/// the call.
template <typename Visit>
void forEachHeaderName(std::string_view value, Visit&& visit);

/// Whether `name`, brought into canonical form (first letter and every
/// letter right after "-" upper case, the others lower case), is one of
/// kAllowedHeaders.
bool isAllowedHeader(std::string_view name);

// ---------------------------------------------------------------------------

namespace detail {

/// Accumulates the name being scanned. Names are kept in a small inline
/// buffer and spill into a heap string only when they outgrow it.
class NameBuffer {
 public:
  void push(char c) {
    if (size_ < sizeof inline_) {
      inline_[size_++] = c;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_, size_);
    spill_.push_back(c);
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  std::string_view view() const {
    return size_ <= sizeof inline_ ? std::string_view(inline_, size_) : std::string_view(spill_);
  }
  void clear() {
    size_ = 0;
    spill_.clear();
  }

 private:
  char inline_[64];
  std::size_t size_ = 0;
  std::string spill_;
};

}  // namespace detail

template <typename Visit>
void forEachHeaderName(std::string_view value, Visit&& visit) {
  detail::NameBuffer name;
  bool beginWord = true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c >= 'a' && c <= 'z') {
      name.push(beginWord ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (c >= 'A' && c <= 'Z') {
      name.push(beginWord ? c : static_cast<char>(c - 'A' + 'a'));
    } else if (c == '-' || c == '_' || (c >= '0' && c <= '9')) {
      name.push(c);
    }
    if (c == ' ' || c == ',' || i + 1 == value.size()) {
      if (!name.empty()) {
        if (!visit(name.view())) return;
        name.clear();
        beginWord = true;
      }
    } else {
      beginWord = c == '-' || c == '_';
    }
  }
}

}  // namespace cors
