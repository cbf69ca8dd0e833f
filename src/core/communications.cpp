#include "core/communications.h"

namespace core {

std::string ToJSON(const TextMap& in) {
  std::size_t size = 2;
  for (const auto& [key, value] : in) size += key.size() + value.size() + 6;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : in) {  // std::map orders keys byte by byte
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, key);
    out.push_back(':');
    json::appendString(out, value);
  }
  out.push_back('}');
  return out;
}

void SendJSON(http::ResponseWriter& writer, std::string_view data) {
  writer.setHeader("Content-Type", "application/json");
  writer.write(data);
}

}  // namespace core
