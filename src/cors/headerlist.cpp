#include "cors/headerlist.h"

namespace cors {

std::vector<std::string> splitHeaderList(std::string_view value) {
  std::vector<std::string> names;
  forEachHeaderName(value, [&names](std::string_view name) {
    names.emplace_back(name);
    return true;
  });
  return names;
}

bool isAllowedHeader(std::string_view name) {
  // Every allowed name fits in this buffer; a longer name cannot match.
  char canonical[16];
  if (name.size() > sizeof canonical) return false;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    canonical[i] = c;
    upper = c == '-';
  }
  const std::string_view form(canonical, name.size());
  for (std::string_view allowed : kAllowedHeaders) {
    if (form == allowed) return true;
  }
  return false;
}

}  // namespace cors
