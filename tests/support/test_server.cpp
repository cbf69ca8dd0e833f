#include "support/test_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/server.h"

namespace testing_support {

struct TestServer::Impl {
  http::Server server;
  std::thread thread;
  Impl(http::Handler handler, unsigned threads, http::Timeouts timeouts)
      : server(std::move(handler), http::ServerOptions{0, threads, timeouts, {}}) {}
};

TestServer::TestServer(http::Handler handler, unsigned threads, http::Timeouts timeouts)
    : impl_(std::make_unique<Impl>(std::move(handler), threads, timeouts)) {
  std::string error;
  if (!impl_->server.listen(error)) {
    ADD_FAILURE() << "test server cannot listen: " << error;
    return;
  }
  impl_->thread = std::thread([this] { impl_->server.serve(); });
}

TestServer::~TestServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short TestServer::port() const {
  return impl_->server.port();
}

}  // namespace testing_support
