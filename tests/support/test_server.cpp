/*
 * Runs an HTTP server inside the test process: the constructor completes the options, listens, and
 * only then starts serve() on a thread of its own, while the destructor stops the server and waits
 * for that thread. The default TLS is shared by the whole process and read at construction, so
 * changing it affects only servers made later.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace testing_support {

namespace {

std::shared_ptr<http::TlsConfig>& defaultTls() {
  static std::shared_ptr<http::TlsConfig> tls;
  return tls;
}

http::ServerOptions optionsOf(unsigned threads, http::Timeouts timeouts) {
  http::ServerOptions options;
  options.threads = threads;
  options.timeouts = timeouts;
  return options;
}

}  // namespace

void setDefaultServerTls(std::shared_ptr<http::TlsConfig> tls) {
  defaultTls() = std::move(tls);
}

struct TestServer::Impl {
  http::Server server;
  std::future<std::string> served;
  Impl(http::Handler handler, http::ServerOptions options)
      : server(std::move(handler), std::move(options)) {}
};

TestServer::TestServer(http::Handler handler, unsigned threads, http::Timeouts timeouts)
    : TestServer(std::move(handler), optionsOf(threads, timeouts)) {}

TestServer::TestServer(http::Handler handler, http::ServerOptions options) {
  options.port = 0;
  if (!options.tls) options.tls = defaultTls();
  if (!options.overload) options.overload = kServiceOverload;
  impl_ = std::make_unique<Impl>(std::move(handler), std::move(options));
  std::string error;
  if (!impl_->server.listen(error)) {
    // served stays invalid here, which the destructor and awaitEnd() check before they wait on it.
    ADD_FAILURE() << "test server cannot listen: " << error;
    return;
  }
  impl_->served = std::async(std::launch::async, [this] { return impl_->server.serve(); });
}

TestServer::~TestServer() {
  impl_->server.stop();
  if (impl_->served.valid()) impl_->served.wait();
}

unsigned short TestServer::port() const {
  return impl_->server.port();
}

http::Server& TestServer::server() {
  return impl_->server;
}

// get() empties the future, so a second call answers "not serving". After a timeout the future
// stays valid and the destructor still waits on it.
std::string TestServer::awaitEnd() {
  if (!impl_->served.valid()) return "not serving";
  if (impl_->served.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return "still serving";
  }
  return impl_->served.get();
}

}  // namespace testing_support
