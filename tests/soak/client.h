#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline after(std::chrono::milliseconds ms) {
  return Clock::now() + ms;
}

/// One HTTP reply as it came off the wire, checked for well-formed framing.
struct Reply {
  enum class Framing { kLength, kChunked, kClose, kNone };
  int version = 0;  // 10 or 11
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // chunked coding removed
  Framing framing = Framing::kNone;

  /// The value of the only header `name` (any letter case); nullptr when it
  /// is missing. `count` says how many there were.
  const std::string* header(std::string_view name, std::size_t* count = nullptr) const;
  /// Every value of header `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
};

/// A non-blocking TCP client for raw HTTP bytes on the loopback interface.
/// Every operation takes a deadline, so a server that stops answering shows
/// up as a timeout instead of a hung client.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Connects to 127.0.0.1 or ::1 on `port`.
  bool open(unsigned short port, bool ipv6, Deadline deadline, std::string& error);
  bool isOpen() const { return fd_ >= 0; }

  /// Sends all of `bytes`; false when the peer is gone or the deadline passes.
  bool send(std::string_view bytes, Deadline deadline);
  /// Reads one reply. False with `error` saying why when none arrives in time,
  /// the connection closes first, or the bytes are not a well-formed reply.
  bool read(Reply& reply, Deadline deadline, std::string& error);
  /// True when the peer closes (end of stream or reset) before the deadline
  /// with no further bytes sent.
  bool closedByPeer(Deadline deadline);

  /// Stops sending; the peer sees the end of the stream.
  void shutdownSend();
  /// Closes with a reset instead of an orderly close.
  void reset();
  void close();

 private:
  enum class Fill { kData, kEnd, kReset, kTimeout };
  Fill fill(Deadline deadline);
  bool parseChunked(std::size_t from, std::string& body, std::size_t& end, std::string& error);

  int fd_ = -1;
  std::string in_;
  std::size_t pos_ = 0;  // start of the unread bytes in in_
};

/// Open descriptors of this process.
std::size_t openDescriptors();
/// Resident set size of this process in bytes.
std::size_t residentBytes();
/// Bytes of heap memory this process has allocated and not freed.
std::size_t heapBytes();

}  // namespace soak
