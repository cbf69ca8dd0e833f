#pragma once

#include <memory>
#include <string>

#include "http/connection.h"
#include "http/handler.h"
#include "http/limits.h"

namespace http {

struct ServerOptions {
  unsigned short port = kDefaultPort;  // 0 picks a free port
  unsigned threads = 0;                // 0: one per core the process may run on
  Timeouts timeouts;
  /// The address to listen on: an IP address or a host name; "" for every
  /// local address (IPv6 and IPv4 on one socket where the host has IPv6).
  std::string host;
};

/// An HTTP/1.x server: one listening socket on every local address, and one
/// event loop per thread serving the connections it is handed.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listening socket. On failure returns false with `error` saying
  /// which address and why ("listen tcp :25566: bind: Address already in use",
  /// "listen tcp 127.0.0.1:25568: bind: ...").
  bool listen(std::string& error);
  /// The port actually listened on.
  unsigned short port() const;
  /// Serves on the calling thread and the other loops' threads until stop()
  /// is called or accepting fails for good; returns that failure, or "".
  std::string serve();
  /// Makes serve() return. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The number of cores this process may run on (its CPU affinity).
unsigned usableCores();

/// Raises the soft limit of open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace http
