#pragma once

#include <memory>

#include "http/connection.h"
#include "http/handler.h"

namespace testing_support {

/// An in-process server on a free loopback port, serving `handler` on its own
/// threads until the object is destroyed.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, unsigned threads = 2, http::Timeouts timeouts = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
