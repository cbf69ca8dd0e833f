// Fuzzes the header-list splitter of the cross-origin layer.
//
// Checked for every input:
// - every name is non-empty and made only of ASCII letters, digits, "-" and "_";
// - the names are the kept bytes of the value, in order, none lost or added
//   (compared without letter case);
// - forEachHeaderName visits exactly the names of splitHeaderList, in order,
//   and stops as soon as its visitor says so;
// - isAllowedHeader accepts a name exactly when it equals an allowed header
//   without regard to letter case.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cors/headerlist.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool kept(char c) {
  return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = cors::splitHeaderList(value);

  std::string joined;
  for (const std::string& name : names) {
    if (name.empty()) fail("an empty name");
    for (char c : name) {
      if (!kept(c)) fail("a name holds a byte other than a letter, digit, '-' or '_'");
    }
    joined += name;
  }
  std::string keptBytes;
  for (char c : value) {
    if (kept(c)) keptBytes += c;
  }
  if (!sameIgnoringCase(joined, keptBytes)) fail("the names are not the kept bytes in order");

  std::vector<std::string> visited;
  cors::forEachHeaderName(value, [&](std::string_view name) {
    visited.emplace_back(name);
    return true;
  });
  if (visited != names) fail("forEachHeaderName and splitHeaderList disagree");

  std::size_t calls = 0;
  cors::forEachHeaderName(value, [&](std::string_view name) {
    ++calls;
    if (names.empty() || name != names.front()) fail("the first visit is not the first name");
    return false;
  });
  if (calls != (names.empty() ? 0 : 1)) fail("forEachHeaderName went on after being stopped");

  for (const std::string& name : names) {
    bool allowed = false;
    for (std::string_view header : cors::kAllowedHeaders) {
      allowed = allowed || sameIgnoringCase(name, header);
    }
    if (cors::isAllowedHeader(name) != allowed) fail("isAllowedHeader misjudges a name");
  }
  return 0;
}
