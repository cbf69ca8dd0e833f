// Framing a reply: its status line and head, and its body's framing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace http {

/// How a reply goes out, as decided while writing its head.
struct ReplyFrame {
  bool sendBody = false;  // false for HEAD and for statuses without a body
  bool chunked = false;
  bool keepAlive = false;  // whether the connection stays open after the reply
};

/// What the server knows of the request when it frames the reply.
struct RequestTraits {
  int version = 11;       // 10 or 11
  bool head = false;      // a HEAD request: headers only
  bool keepAlive = true;  // the request and the connection allow another request
};

/// The reason phrase of a status code ("" for an unknown one).
std::string_view statusText(int status);

/// Appends the status line and header block of `w` to `out` (a std::string
/// or CountedBytes) and says how the body follows. `scratch` is reused
/// storage for sorting the fields.
template <class Out>
ReplyFrame writeReplyHead(const ResponseWriter& w, const RequestTraits& request, Out& out,
                          std::vector<ResponseWriter::Field>& scratch);

/// The chunk-size line that precedes a body of `size` bytes sent as one chunk.
std::string chunkHeader(std::size_t size);
/// What follows the one chunk: its CRLF and the last, empty chunk.
inline constexpr std::string_view kChunkTrailer = "\r\n0\r\n\r\n";

}  // namespace http
