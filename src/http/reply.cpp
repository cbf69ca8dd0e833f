#include "http/reply.h"

#include <charconv>

#include "http/ascii.h"
#include "http/clock.h"
#include "http/limits.h"

namespace http {

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

template <class Out>
void appendNumber(Out& out, std::size_t value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace

template <class Out>
ReplyFrame writeReplyHead(const ResponseWriter& w, const RequestTraits& request, Out& out,
                          std::vector<ResponseWriter::Field>& scratch) {
  const int status = w.status();
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const std::size_t size = w.bodySize();
  const bool lengthKnown = !bodyAllowed || size <= kReplyBufferBytes;
  const bool handlerCloses = hasToken(w.header("Connection"), "close");

  ReplyFrame frame;
  frame.sendBody = bodyAllowed && !request.head;
  // HEAD gets the framing headers that GET would, chunked coding included.
  const bool chunkedCoding = bodyAllowed && !lengthKnown && request.version >= 11;
  frame.chunked = chunkedCoding && !request.head;
  frame.keepAlive = request.keepAlive && !w.closeRequested() && !handlerCloses;
  if (request.version < 11 && !lengthKnown) frame.keepAlive = false;

  out.append(request.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  out.append(statusText(status));
  out.append("\r\n");

  w.sortedFields(scratch);
  for (const auto& f : scratch) {
    out.append(f.name);
    out.append(": ");
    out.append(f.value);
    out.append("\r\n");
  }
  out.append("Date: ");
  out.append(currentHttpDate());
  out.append("\r\n");
  if (bodyAllowed && lengthKnown) {
    out.append("Content-Length: ");
    appendNumber(out, size);
    out.append("\r\n");
  }
  if (bodyAllowed && size == 0 && !w.hasHeader("Content-Type")) {
    out.append("Content-Type: text/plain; charset=utf-8\r\n");
  }
  if (!frame.keepAlive && request.version >= 11 && !handlerCloses) {
    out.append("Connection: close\r\n");
  } else if (frame.keepAlive && request.version < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunkedCoding) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  return frame;
}

template ReplyFrame writeReplyHead(const ResponseWriter&, const RequestTraits&, std::string&,
                                   std::vector<ResponseWriter::Field>&);
template ReplyFrame writeReplyHead(const ResponseWriter&, const RequestTraits&, CountedBytes&,
                                   std::vector<ResponseWriter::Field>&);

std::string chunkHeader(std::size_t size) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, size, 16);
  std::string line(digits, r.ptr);
  line.append("\r\n");
  return line;
}

}  // namespace http
