#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

/// A blocking TCP client that talks raw bytes to a server on 127.0.0.1.
class WireClient {
 public:
  /// Connects to 127.0.0.1, or to ::1 when `ipv6`. A `receiveBuffer` above
  /// zero sets the socket's receive buffer before connecting, which bounds
  /// how much the server can send ahead of what the test reads.
  explicit WireClient(unsigned short port, bool ipv6 = false, int receiveBuffer = 0);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  void send(std::string_view bytes);
  /// Reads one whole reply (head and body, framed by Content-Length, chunked
  /// coding or the close of the connection) and returns its bytes as sent.
  /// Returns "" when the connection closes before any byte of a reply. The
  /// reply to a HEAD request (`toHead`) ends with its head.
  std::string readReply(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        bool toHead = false);
  /// Reads until the server closes the connection.
  std::string readToClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// True when the server has closed the connection (EOF or reset) within
  /// `timeout`, with no further bytes pending.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  /// Half-closes the sending side.
  void shutdownSend();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

/// Sends `request` on a new connection and returns the first reply.
std::string exchange(unsigned short port, std::string_view request);

/// `reply` with the value of its "Date" line replaced by "<date>".
std::string maskDate(std::string reply);

/// The body of a reply (bytes after the blank line, chunked coding removed).
std::string replyBody(std::string_view reply);

}  // namespace testing_support
