#include "soak/client.h"

#include "http/ascii.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace soak {
namespace {

using http::equalsIgnoreCase;

int millisLeft(Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool isDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::size_t kMaxReplyHead = 64 * 1024;

}  // namespace

const std::string* Reply::header(std::string_view name, std::size_t* count) const {
  const std::string* found = nullptr;
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) {
      if (found == nullptr) found = &v;
      ++n;
    }
  }
  if (count != nullptr) *count = n;
  return found;
}

std::vector<std::string> Reply::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

Connection::~Connection() {
  close();
}

bool Connection::open(unsigned short port, bool ipv6, Deadline deadline, std::string& error) {
  close();
  in_.clear();
  pos_ = 0;
  sockaddr_storage storage;
  const socklen_t length = testing_support::loopbackAddress(port, ipv6, storage);
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
    error = std::string("connect: ") + std::strerror(errno);
    close();
    return false;
  }
  pollfd p{fd_, POLLOUT, 0};
  for (;;) {
    const int r = ::poll(&p, 1, millisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error = "connect: no answer in time";
      close();
      return false;
    }
    break;
  }
  int soError = 0;
  socklen_t soLength = sizeof soError;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &soLength);
  if (soError != 0) {
    error = std::string("connect: ") + std::strerror(soError);
    close();
    return false;
  }
  return true;
}

bool Connection::send(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, millisLeft(deadline));
      if (r == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

Connection::Fill Connection::fill(Deadline deadline) {
  for (;;) {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buffer, static_cast<std::size_t>(n));
      return Fill::kData;
    }
    if (n == 0) return Fill::kEnd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fill::kReset;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, millisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fill::kTimeout;
  }
}

// Decodes the chunked body that starts at in_[from]; `end` is where it ends.
// False with an empty `error` when more bytes are needed.
bool Connection::parseChunked(std::size_t from, std::string& body, std::size_t& end,
                              std::string& error) {
  body.clear();
  std::size_t pos = from;
  for (;;) {
    const std::size_t eol = in_.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    std::size_t size = 0;
    if (eol == pos || eol - pos > 15) {
      error = "bad chunk size line";
      return false;
    }
    for (std::size_t i = pos; i < eol; ++i) {
      const int v = hexValue(in_[i]);
      if (v < 0) {
        error = "bad chunk size line";
        return false;
      }
      size = size * 16 + static_cast<std::size_t>(v);
    }
    pos = eol + 2;
    if (size == 0) {
      // No trailers are expected: the blank line ends the body.
      if (in_.size() < pos + 2) return false;
      if (in_.compare(pos, 2, "\r\n") != 0) {
        error = "chunked body without its final blank line";
        return false;
      }
      end = pos + 2;
      return true;
    }
    if (in_.size() < pos + size + 2) return false;
    if (in_.compare(pos + size, 2, "\r\n") != 0) {
      error = "chunk data not followed by CRLF";
      return false;
    }
    body.append(in_, pos, size);
    pos += size + 2;
  }
}

bool Connection::read(Reply& reply, Deadline deadline, std::string& error) {
  reply = Reply{};
  // Drop the replies read before, here and not while one is being read:
  // its offsets into the buffer must stay where they are.
  if (pos_ > 65536 && pos_ * 2 > in_.size()) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t headEnd;
  while ((headEnd = in_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (in_.size() - pos_ > kMaxReplyHead) {
      error = "reply head too long";
      return false;
    }
    const Fill f = fill(deadline);
    if (f == Fill::kData) continue;
    const bool nothing = in_.size() == pos_;
    error = f == Fill::kTimeout ? (nothing ? "no reply in time" : "reply head cut off (timeout)")
            : nothing           ? "connection closed without a reply"
                                : "connection closed inside a reply head";
    return false;
  }
  const std::string_view head(in_.data() + pos_, headEnd - pos_);
  // Status line: HTTP/1.x NNN Reason
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  if (statusLine.size() < 13 || statusLine.substr(0, 7) != "HTTP/1." ||
      (statusLine[7] != '0' && statusLine[7] != '1') || statusLine[8] != ' ' ||
      !isDigits(statusLine.substr(9, 3)) || statusLine[12] != ' ') {
    error = "malformed status line: " + std::string(statusLine.substr(0, 80));
    return false;
  }
  reply.version = statusLine[7] == '1' ? 11 : 10;
  reply.status = std::stoi(std::string(statusLine.substr(9, 3)));
  reply.reason = std::string(statusLine.substr(13));
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        line.find_first_of("\r\n") != std::string_view::npos ||
        line.substr(0, colon).find(' ') != std::string_view::npos) {
      error = "malformed header line: " + std::string(line.substr(0, 80));
      return false;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = end + 2;
  }
  const std::size_t bodyStart = headEnd + 4;
  std::size_t lengths = 0, codings = 0;
  const std::string* length = reply.header("Content-Length", &lengths);
  const std::string* coding = reply.header("Transfer-Encoding", &codings);
  if (lengths > 1 || codings > 1 || (length != nullptr && coding != nullptr)) {
    error = "reply with conflicting framing headers";
    return false;
  }
  if (reply.status / 100 == 1) {
    reply.framing = Reply::Framing::kNone;
    pos_ = bodyStart;
    return true;
  }
  if (length != nullptr) {
    if (!isDigits(*length)) {
      error = "bad Content-Length in reply: " + *length;
      return false;
    }
    const std::size_t n = std::stoul(*length);
    while (in_.size() < bodyStart + n) {
      const Fill f = fill(deadline);
      if (f == Fill::kData) continue;
      error = f == Fill::kTimeout ? "reply body cut off (timeout)" : "reply body cut off";
      return false;
    }
    reply.framing = Reply::Framing::kLength;
    reply.body.assign(in_, bodyStart, n);
    pos_ = bodyStart + n;
    return true;
  }
  if (coding != nullptr) {
    if (*coding != "chunked" || reply.version != 11) {
      error = "reply with Transfer-Encoding " + *coding;
      return false;
    }
    std::size_t end = 0;
    std::string body;
    for (;;) {
      error.clear();
      if (parseChunked(bodyStart, body, end, error)) break;
      if (!error.empty()) return false;
      const Fill f = fill(deadline);
      if (f == Fill::kData) continue;
      error = "chunked reply body cut off";
      return false;
    }
    reply.framing = Reply::Framing::kChunked;
    reply.body = std::move(body);
    pos_ = end;
    return true;
  }
  // No length: the body runs to the close, which only a closing reply may do.
  const std::string* connection = reply.header("Connection");
  if (reply.version == 11 && (connection == nullptr || !equalsIgnoreCase(*connection, "close"))) {
    error = "HTTP/1.1 reply without length that does not close";
    return false;
  }
  for (;;) {
    const Fill f = fill(deadline);
    if (f == Fill::kData) continue;
    if (f == Fill::kTimeout) {
      error = "close-delimited reply body: no close in time";
      return false;
    }
    if (f == Fill::kReset) {
      error = "close-delimited reply body ended by a reset";
      return false;
    }
    break;
  }
  reply.framing = Reply::Framing::kClose;
  reply.body.assign(in_, bodyStart);
  pos_ = in_.size();
  return true;
}

bool Connection::closedByPeer(Deadline deadline) {
  if (pos_ < in_.size()) return false;
  const Fill f = fill(deadline);
  return f == Fill::kEnd || f == Fill::kReset;
}

void Connection::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  if (fd_ < 0) return;
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    --n;  // the directory stream itself
  }
  return n;
}

std::size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kb = std::strtoul(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb * 1024;
}

std::size_t heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace soak
