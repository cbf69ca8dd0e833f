#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;

namespace testing_support {

/// What a WireClient needs to speak TLS: the authority that signed the
/// server's certificate, and the name to ask for (SNI) and check.
struct WireTls {
  std::string caFile;
  std::string serverName = "lobby.test";
};

/// The TLS that WireClients speak unless they are given their own; none:
/// plain TCP. Lets a suite of wire tests run over TLS unchanged.
void setDefaultWireTls(std::optional<WireTls> tls);
const std::optional<WireTls>& defaultWireTls();

/// A blocking TCP client that talks raw bytes to a server on 127.0.0.1.
class WireClient {
 public:
  /// Connects to 127.0.0.1, or to ::1 when `ipv6`. A `receiveBuffer` above
  /// zero sets the socket's receive buffer before connecting, which bounds
  /// how much the server can send ahead of what the test reads.
  /// Speaks TLS when defaultWireTls() says so.
  explicit WireClient(unsigned short port, bool ipv6 = false, int receiveBuffer = 0);
  /// Speaks TLS with `tls`, or plain TCP without; the handshake is done
  /// here (a failed one throws).
  WireClient(unsigned short port, const std::optional<WireTls>& tls, bool ipv6 = false,
             int receiveBuffer = 0);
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
  /// Half-closes the sending side (after a close_notify over TLS).
  void shutdownSend();
  int fd() const { return fd_; }
  /// The serial number of the server's certificate in hexadecimal ("1A2B");
  /// "" over plain TCP.
  std::string peerSerial() const;

 private:
  void handshake(const WireTls& tls);
  bool fill(std::chrono::steady_clock::time_point deadline);
  /// Reads into `buffer` over TLS: the bytes read, 0 at the end of the
  /// stream, -1 when nothing came by `deadline`.
  long tlsRead(char* buffer, int size, std::chrono::steady_clock::time_point deadline, bool peek);
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::string pending_;
};

/// Sends `request` on a new connection and returns the first reply.
std::string exchange(unsigned short port, std::string_view request);

/// `reply` with the value of its "Date" line replaced by "<date>".
std::string maskDate(std::string reply);

/// The body of a reply (bytes after the blank line, chunked coding removed).
std::string replyBody(std::string_view reply);

}  // namespace testing_support
