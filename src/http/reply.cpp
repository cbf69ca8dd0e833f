// Framing a reply: its status line and head, and its body's framing.
#include "http/reply.h"

#include <charconv>
#include <cstring>
#include <string_view>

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
    case 429:
      return "Too Many Requests";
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

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

/// Adds up the length of what a head is made of.
struct Measure {
  std::size_t size = 0;
  void operator()(std::string_view text) { size += text.size(); }
};

/// Copies what a head is made of to storage that has room for it.
struct Copy {
  char* at;
  void operator()(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
};

/// A number's decimal digits, held where they are written from.
struct Digits {
  explicit Digits(std::size_t value) : end(digits) {
    if (value >= 100 && value <= 999) {
      // A status code, or a short body.
      digits[0] = static_cast<char>('0' + value / 100);
      digits[1] = static_cast<char>('0' + value / 10 % 10);
      digits[2] = static_cast<char>('0' + value % 10);
      end = digits + 3;
    } else {
      end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    }
  }
  Digits(const Digits&) = delete;
  Digits& operator=(const Digits&) = delete;
  std::string_view text() const { return {digits, static_cast<std::size_t>(end - digits)}; }

  char digits[24];
  char* end;
};

}  // namespace

template <class Out>
ReplyFrame writeReplyHead(const ResponseWriter& w, const RequestTraits& request, Out& out,
                          std::vector<ResponseWriter::Field>& scratch) {
  const int status = w.status();
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const std::size_t size = w.bodySize();
  const bool lengthKnown = !bodyAllowed || size <= kReplyBufferBytes;
  const bool handlerCloses = hasToken(w.header(field::kConnection), "close");

  ReplyFrame frame;
  frame.sendBody = bodyAllowed && !request.head;
  // HEAD gets the framing headers that GET would, chunked coding included.
  const bool chunkedCoding = bodyAllowed && !lengthKnown && request.version >= 11;
  frame.chunked = chunkedCoding && !request.head;
  frame.keepAlive = request.keepAlive && !w.closeRequested() && !handlerCloses;
  if (request.version < 11 && !lengthKnown) frame.keepAlive = false;

  w.sortedFields(scratch);
  const Digits statusDigits(static_cast<std::size_t>(status));
  const Digits sizeDigits(size);
  const std::string_view date = currentHttpDate();
  const std::string_view reason = statusText(status);
  const bool defaultType = bodyAllowed && size == 0 && !w.hasHeader(field::kContentType);
  // The head, piece by piece: measured first, then copied into room made once.
  const auto head = [&](auto& put) {
    put(request.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    put(statusDigits.text());
    put(" ");
    put(reason);
    put("\r\n");
    for (const auto& f : scratch) {
      put(f.name);
      put(": ");
      put(f.value);
      put("\r\n");
    }
    put("Date: ");
    put(date);
    put("\r\n");
    if (bodyAllowed && lengthKnown) {
      put("Content-Length: ");
      put(sizeDigits.text());
      put("\r\n");
    }
    if (defaultType) put("Content-Type: text/plain; charset=utf-8\r\n");
    if (!frame.keepAlive && request.version >= 11 && !handlerCloses) {
      put("Connection: close\r\n");
    } else if (frame.keepAlive && request.version < 11) {
      put("Connection: keep-alive\r\n");
    }
    if (chunkedCoding) put("Transfer-Encoding: chunked\r\n");
    put("\r\n");
  };
  Measure measure;
  head(measure);
  const std::size_t at = out.size();
  out.resize(at + measure.size);
  Copy copy{out.data() + at};
  head(copy);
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
