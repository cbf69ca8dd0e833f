#include "support/forked_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

ForkedServer::ForkedServer(Serve serve, bool captureErrors) {
  int portPipe[2];
  int errorPipe[2] = {-1, -1};
  if (pipe(portPipe) != 0) return;
  if (captureErrors && pipe(errorPipe) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    if (captureErrors) dup2(errorPipe[1], STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != portPipe[1]) close(fd);
    }
    serve(portPipe[1]);
    _exit(6);
  }
  close(portPipe[1]);
  if (captureErrors) {
    close(errorPipe[1]);
    errors_ = errorPipe[0];
  }
  pollfd p{portPipe[0], POLLIN, 0};
  if (poll(&p, 1, 10000) != 1 || read(portPipe[0], &port_, sizeof port_) != sizeof port_) {
    port_ = 0;
  }
  close(portPipe[0]);
}

ForkedServer::~ForkedServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (errors_ >= 0) close(errors_);
}

bool ForkedServer::running() {
  int status = 0;
  return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

std::string ForkedServer::nextLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{errors_, POLLIN, 0};
    if (errors_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return "";
    }
    char buffer[4096];
    const ssize_t n = read(errors_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void reportPort(int portFd, unsigned short port) {
  if (write(portFd, &port, sizeof port) != sizeof port) _exit(5);
  close(portFd);
}

}  // namespace testing_support
