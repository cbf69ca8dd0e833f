#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/response.h"
#include "json/writer.h"

namespace core {

/// The body sent when a value has no JSON form.
inline constexpr std::string_view kFallbackReply = R"({"server_message":"internal_sending_error"})";

/// A text-to-text map, written with its keys in byte order.
using TextMap = std::map<std::string, std::string>;

/// One member of a record: its JSON name and the text field that holds it.
template <class T>
using JsonField = std::pair<std::string_view, std::string T::*>;

/// A record type is writable when `jsonFields(std::type_identity<T>{})`, found
/// by argument-dependent lookup, yields its members in the order to write them.
template <class T>
concept JsonRecord = requires {
  jsonFields(std::type_identity<T>{});
};

/// The JSON text of a map; "" when it cannot be written.
std::string ToJSON(const TextMap& in);

/// Appends the JSON text of a record to `out`: an object of all its members,
/// in order.
template <JsonRecord T>
void AppendJSON(std::string& out, const T& in) {
  const auto& members = jsonFields(std::type_identity<T>{});
  std::size_t size = 2;
  for (const auto& [name, member] : members) size += name.size() + (in.*member).size() + 6;
  out.reserve(out.size() + size);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, name);
    out.push_back(':');
    json::appendString(out, in.*member);
  }
  out.push_back('}');
}

/// The JSON text of a record: an object of all its members, in order.
template <JsonRecord T>
std::string ToJSON(const T& in) {
  std::string out;
  AppendJSON(out, in);
  return out;
}

/// A missing record is written as null.
template <JsonRecord T>
std::string ToJSON(const T* in) {
  return in == nullptr ? std::string("null") : ToJSON(*in);
}

/// Sets "Content-Type" to "application/json" and writes `data` as the body in
/// one write.
void SendJSON(http::ResponseWriter& writer, std::string_view data);

/// Sends the JSON text of `data`, or the fallback reply when it has none.
template <class T>
void SendObject(http::ResponseWriter& writer, const T& data) {
  const std::string js = ToJSON(data);
  SendJSON(writer, js.empty() ? kFallbackReply : std::string_view(js));
}

/// One member of an object given as views: its JSON name and its text.
struct TextMember {
  std::string_view name;
  std::string_view value;
};

/// Sends the object of `members`, in order, each text a JSON string: the
/// same bytes as ToJSON of a record with those members. The texts must stay
/// valid for as long as `owner` lives (for the life of the process when it is
/// null); the reply keeps `owner` until it has gone out. A reply longer than
/// the server's reply buffer is never built whole: the connection escapes the
/// texts and sends them piece by piece, as the client takes them.
void SendObject(http::ResponseWriter& writer, std::span<const TextMember> members,
                std::shared_ptr<const void> owner);

/// Sends `data`, a JSON text that stays valid while `owner` lives, as
/// SendJSON does; a long text goes out from where it is kept, piece by piece,
/// without a copy.
void SendJSON(http::ResponseWriter& writer, std::string_view data,
              std::shared_ptr<const void> owner);

}  // namespace core
