// The HTTP/1.x server and the options it serves with.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/connection_hub.h"
#include "http/handler.h"
#include "http/limits.h"
#include "http/observer.h"
#include "http/tls.h"

namespace http {

/// How a Server serves. `port` and `overload` have no default: the server's
/// user sets them, and listen() refuses to start without them.
struct ServerOptions {
  std::optional<unsigned short> port;  // 0 picks a free port
  unsigned threads = 0;                // 0: host::usableCores()
  Timeouts timeouts;
  /// The address to listen on: an IP address or a host name; "" for every
  /// local address (IPv6 and IPv4 on one socket where the host has IPv6).
  std::string host;
  /// The bound on the bytes that clients make the server hold at once; 0:
  /// host::defaultClientBytes().
  std::size_t clientBytes = 0;
  /// The reply when that bound is reached.
  std::optional<OverloadReply> overload;
  /// Adds header fields to the refusals for the server's own limits (413 and
  /// the overload reply), when set; called on the connection's loop.
  RefusalHeaders refusalHeaders;
  /// Failures in a row after which a server task is not started again.
  unsigned taskRetries = kTaskRetries;
  /// When set, the listener speaks TLS only, each handshake with the
  /// context current then.
  std::shared_ptr<TlsConfig> tls;
  /// Told of every connection and request, when set; must outlive the server.
  Observer* observer = nullptr;
  /// Drain on SIGTERM and SIGINT (see drain()), for at most drainSeconds
  /// (which the server's user sets with it); a second signal ends the
  /// process at once.
  bool drainOnSignals = false;
  unsigned drainSeconds = 0;
  /// Runs once on the first loop when serving has begun: the socket listens
  /// and, with drainOnSignals, the signals are watched. May be empty.
  std::function<void()> onServing;
  /// Runs on the first loop at each SIGHUP, when set (a re-read of what can
  /// change while serving); else SIGHUP keeps its default action.
  std::function<void()> onHangup;
  /// Runs once on the first loop when a drain begins, before the listening
  /// socket closes. May be empty.
  std::function<void()> onDrain;
  /// For tests: runs in the accept loop after each accepted connection;
  /// what it throws is handled as a failure of the accept loop.
  std::function<void()> afterAccept;
};

/// An HTTP/1.x server: one listening socket on every local address, and one
/// event loop per thread. Every loop accepts from the listening socket and
/// serves what it accepts, or hands it to a loop that serves clearly fewer.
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
  /// is called or serving fails for good (accepting fails, a loop's thread
  /// cannot start, a server task keeps failing); returns that failure as one
  /// line, or "".
  std::string serve();
  /// Makes serve() return. Safe from any thread.
  void stop();
  /// Ends serving gracefully: closes the listening socket at once, lets every
  /// request in progress finish with "Connection: close", closes idle
  /// connections, and makes serve() return "" once no connection is left, or
  /// after `seconds` by closing the rest. Writes one line when it starts and
  /// one when it ends. Safe from any thread.
  void drain(unsigned seconds);

  /// The connections that each event loop serves now. Safe from any thread.
  std::vector<std::size_t> connectionsPerLoop() const;

  /// The bound on client bytes in force, and the bytes charged to it now.
  std::size_t clientBytesLimit() const;
  std::size_t clientBytesInUse() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
