#pragma once

#include <memory>
#include <string>

#include "http/connection.h"
#include "http/handler.h"
#include "http/server.h"

namespace testing_support {

/// The service's reply when the client-bytes budget is spent.
inline const http::OverloadReply kServiceOverload{"application/json",
                                                  R"({"state":"unavailable_error"})"};

/// The TLS that TestServers speak unless their options give one; null:
/// plain TCP. With setDefaultWireTls(), runs a suite of wire tests over TLS.
void setDefaultServerTls(std::shared_ptr<http::TlsConfig> tls);

/// An in-process server on a free loopback port, serving `handler` on its own
/// threads until the object is destroyed.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, unsigned threads = 2, http::Timeouts timeouts = {});
  /// With every option given; the port is always a free one, and the overload
  /// reply the service's unless the options give one.
  TestServer(http::Handler handler, http::ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const;
  http::Server& server();
  /// Waits for serve() to return (after a failure of its own) and gives its answer.
  std::string awaitEnd();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
