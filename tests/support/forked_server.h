#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testing_support {

/// A server run in a child process forked from the test, for tests that
/// change what the whole process may have (its descriptors, its memory) or
/// read what it uses. The child runs `serve(portFd)`: it makes its server,
/// writes the port it listens on to `portFd` with reportPort(), and serves
/// until it is killed; it never returns. Its descriptors other than the
/// port's pipe (and, when asked, standard error) are closed first. Killed
/// when the object goes.
class ForkedServer {
 public:
  using Serve = void (*)(int portFd);

  /// With `captureErrors`, the child's standard error comes back through a
  /// pipe, for nextLine().
  explicit ForkedServer(Serve serve, bool captureErrors = false);
  ~ForkedServer();
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;

  /// The port the child listens on; 0 when it reported none within 10 s.
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  /// True while the child has not ended.
  bool running();
  /// The next line of the child's standard error, or "" when none comes in time.
  std::string nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int errors_ = -1;
  unsigned short port_ = 0;
  std::string pending_;
};

/// In the child: tells the parent the port; ends the child if it cannot.
void reportPort(int portFd, unsigned short port);

}  // namespace testing_support
