/*
 * Plays a client at the level of raw bytes, over TCP or TLS, so that tests can send requests in
 * pieces and see replies as they came. Construction connects and, with TLS, completes the
 * handshake; after that fill() brings bytes into pending_, and the read methods cut their results
 * from its front. What one read leaves over, such as the next pipelined reply, stays there for the
 * next. A read's deadline is fixed at its start, so a slow trickle of bytes does not extend it.
 * The default TLS is process-wide and has no lock: set it before other threads make clients.
 */
#include "support/wire.h"

#include "support/loopback.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace testing_support {
namespace {

bool iequalsPrefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// The value of the first header `name` in `head`, or nothing.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    // The colon must follow the name directly; a prefix match alone would also accept a longer
    // header name that starts the same way.
    if (iequalsPrefix(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

// Length of a complete chunked body at the start of `data`, or npos when incomplete.
std::size_t chunkedLength(std::string_view data) {
  // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, so the data starts at 3 and pos moves
  // to 3 + 5 + 2 = 10. The zero chunk's line moves it to 13, and the blank line there gives a
  // length of 15. Bytes after that belong to the next reply.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::string_view::npos;
    const std::size_t size =
        std::strtoul(std::string(data.substr(pos, eol - pos)).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) {
      const std::size_t end = data.find("\r\n", pos);
      return end == std::string_view::npos ? std::string_view::npos : end + 2;
    }
    if (data.size() < pos + size + 2) return std::string_view::npos;
    pos += size + 2;
  }
}

std::optional<WireTls>& defaultTls() {
  static std::optional<WireTls> tls;
  return tls;
}

/// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as passed. That also keeps
    // a negative value from poll(), which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or socket error also counts as ready: the caller's next read or write then reports
    // it.
    return r > 0;
  }
}

}  // namespace

void setDefaultWireTls(std::optional<WireTls> tls) {
  defaultTls() = std::move(tls);
}

const std::optional<WireTls>& defaultWireTls() {
  return defaultTls();
}

WireClient::WireClient(unsigned short port, bool ipv6, int receiveBuffer)
    : WireClient(port, defaultTls(), ipv6, receiveBuffer) {}

WireClient::WireClient(unsigned short port, const std::optional<WireTls>& tls, bool ipv6,
                       int receiveBuffer) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // This has to come before connect(), because TCP settles its window scaling while the connection
  // is being made.
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_storage storage;
  const socklen_t size = loopbackAddress(port, ipv6, storage);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
  // Without this, the kernel may hold back a small send until earlier data is acknowledged, which
  // would merge pieces a test sends separately.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!tls) return;
  try {
    handshake(*tls);
  } catch (...) {
    // No destructor runs for a constructor that throws.
    SSL_free(ssl_);
    ::close(fd_);
    throw;
  }
}

void WireClient::handshake(const WireTls& tls) {
  // OpenSSL writes with write(2), not send(MSG_NOSIGNAL): a server that has
  // closed must fail the write, not end the test.
  static const bool kPipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kPipeIgnored;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, tls.caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load " + tls.caFile);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  SSL_set_tlsext_host_name(ssl_, tls.serverName.c_str());
  // Verifying the chain alone would accept any certificate the authority signed; this also ties it
  // to the expected name.
  SSL_set1_host(ssl_, tls.serverName.c_str());
  SSL_set_fd(ssl_, fd_);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // One deadline covers all the round trips of the handshake. The socket is non-blocking by now,
  // so SSL_connect() returns to this loop instead of waiting past it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int r = SSL_connect(ssl_);
    if (r == 1) return;
    const int e = SSL_get_error(ssl_, r);
    if ((e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline)) ||
        (e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline))) {
      continue;
    }
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(std::string("TLS handshake failed: ") + reason);
  }
}

WireClient::~WireClient() {
  // SSL_set_fd() leaves the descriptor with its caller, so SSL_free() does not close it and both
  // steps are needed. Neither sends a close_notify; only shutdownSend() does.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

std::string WireClient::peerSerial() const {
  if (ssl_ == nullptr) return "";
  // This call returns a reference of its own, hence the X509_free() below. The hex string is
  // OpenSSL's allocation too, so it is copied before being freed.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (peer == nullptr) return "";
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(peer), nullptr);
  char* hex = BN_bn2hex(number);
  std::string serial = hex;
  OPENSSL_free(hex);
  BN_free(number);
  X509_free(peer);
  return serial;
}

long WireClient::tlsRead(char* buffer, int size, std::chrono::steady_clock::time_point deadline,
                         bool peek) {
  for (;;) {
    // The read comes before any poll(), since OpenSSL may already hold decrypted bytes that the
    // socket no longer shows. A readable socket may also carry only a session ticket, so the loop
    // can wait more than once.
    const int n = peek ? SSL_peek(ssl_, buffer, size) : SSL_read(ssl_, buffer, size);
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    // SSL_get_error() consults the thread's error queue, so an entry left here could make a later
    // call report the wrong result.
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd_, POLLIN, deadline)) return -1;
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_, POLLOUT, deadline)) return -1;
      continue;
    }
    return 0;  // close_notify, a reset, or the TCP stream's end
  }
}

void WireClient::send(std::string_view bytes) {
  if (ssl_ != nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bytes.empty()) {
      // A write that has to wait must be repeated with the same buffer and length. bytes changes
      // only after a success, so the retries below meet that rule.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if ((e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline)) ||
          (e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline))) {
        continue;
      }
      return;  // the server closed; the test reads what it sent
    }
    return;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the server closed; the test reads what it sent
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WireClient::shutdownSend() {
  // Called once, this sends the close_notify without waiting for the server's, so replies can
  // still be read afterwards.
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

// Reads more bytes into pending_; false on EOF, error or timeout.
bool WireClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (ssl_ != nullptr) {
    char buf[65536];
    const long n = tlsRead(buf, sizeof buf, deadline, false);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The plain socket is blocking, so recv() is called only once poll() reports something;
    // otherwise it could outlast the deadline.
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string WireClient::readReply(std::chrono::milliseconds timeout, bool toHead) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) {
      std::string partial = std::move(pending_);
      pending_.clear();
      return partial;
    }
  }
  headEnd += 4;
  const std::string head = pending_.substr(0, headEnd);
  // An interim reply has no body.
  const bool interim = head.size() > 12 && head[9] == '1';
  // In "HTTP/1.1 204 No Content" the space before the status is at index 8 and its first digit at
  // 9. Testing for exactly 8 keeps a " 204 " elsewhere in the head from matching.
  const bool noBody = toHead || interim || head.find(" 204 ") == 8 || head.find(" 304 ") == 8;
  std::size_t total = headEnd;
  if (!noBody) {
    const auto length = headerValue(head, "Content-Length");
    const auto te = headerValue(head, "Transfer-Encoding");
    if (length) {
      total = headEnd + std::strtoul(length->c_str(), nullptr, 10);
      while (pending_.size() < total && fill(deadline)) {
      }
    } else if (te && te->find("chunked") != std::string::npos) {
      std::size_t n;
      while ((n = chunkedLength(std::string_view(pending_).substr(headEnd))) == std::string::npos &&
             fill(deadline)) {
      }
      total = n == std::string::npos ? pending_.size() : headEnd + n;
    } else if (!noBody) {
      // With neither header, only the close marks the end of the body, so this reads until then or
      // until the deadline.
      while (fill(deadline)) {
      }
      total = pending_.size();
    }
  }
  // A body may stop short of its announced length: with Content-Length 100 and only 40 bytes
  // received, the reply is the head and those 40 bytes, and the test sees it truncated.
  total = std::min(total, pending_.size());
  std::string reply = pending_.substr(0, total);
  pending_.erase(0, total);
  return reply;
}

std::string WireClient::readToClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

bool WireClient::closedByPeer(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  if (ssl_ != nullptr) {
    char c;
    // Only 0 means closed; -1 is a timeout with the connection still open. Peeking leaves any byte
    // that did arrive for a later read.
    return tlsRead(&c, 1, std::chrono::steady_clock::now() + timeout, true) == 0;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n <= 0;
}

std::string exchange(unsigned short port, std::string_view request) {
  WireClient client(port);
  client.send(request);
  return client.readReply();
}

std::string maskDate(std::string reply) {
  const std::size_t headEnd = reply.find("\r\n\r\n");
  const std::size_t pos = reply.find("\r\nDate: ");
  // A match past the head lies in the body, which must stay as sent. The 8 below is the length of
  // "\r\nDate: ", so start is the first character of the value.
  if (pos == std::string::npos || pos > headEnd) return reply;
  const std::size_t start = pos + 8;
  const std::size_t end = reply.find("\r\n", start);
  reply.replace(start, end - start, "<date>");
  return reply;
}

std::string replyBody(std::string_view reply) {
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return {};
  const std::string head(reply.substr(0, headEnd + 4));
  std::string_view body = reply.substr(headEnd + 4);
  const auto te = headerValue(head, "Transfer-Encoding");
  if (!te || te->find("chunked") == std::string::npos) return std::string(body);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    const std::size_t size =
        std::strtoul(std::string(body.substr(pos, eol - pos)).c_str(), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(eol + 2, size));
    // Skips the size line, the data and the line break after it: for "5\r\nhello\r\n", 1 + 2 + 5 +
    // 2 = 10. A body cut short ends the loop, and what came before is kept.
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace testing_support
