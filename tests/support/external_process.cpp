#include "support/external_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

/// The program's path: `name` itself when it holds a '/', else the first
/// executable of that name on PATH.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

/// Closes every descriptor from 3 up in a forked child (async-signal-safe).
void closeInheritedDescriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, UINT_MAX, 0U) == 0) return;
#endif
  for (int fd = 3; fd < 65536; ++fd) ::close(fd);
}

/// Forks and execs `program`. The child's standard input is /dev/null,
/// standard output and error go to `outFd` and `errFd`, and it dies with the
/// calling thread. Everything it needs is made before the fork.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::string& workDir, int outFd, int errFd) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
  ::dup2(errFd >= 0 ? errFd : null, STDERR_FILENO);
  closeInheritedDescriptors();
  if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) _exit(126);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(program.c_str(), args.data());
  _exit(127);
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / std::string(prefix)).string();
  pattern += "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

unsigned short freePort(unsigned short companionOffset) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    socklen_t size = loopbackAddress(0, false, address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      ::close(fd);
      continue;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const unsigned short port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    ::close(fd);
    if (companionOffset == 0) return port;
    if (port > 65535 - companionOffset) continue;
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    size = loopbackAddress(static_cast<unsigned short>(port + companionOffset), false, address);
    const bool free = ::bind(other, reinterpret_cast<sockaddr*>(&address), size) == 0;
    ::close(other);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

bool tcpAnswers(unsigned short port, std::string_view request, std::string_view expected,
                std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_storage address;
  const socklen_t size = loopbackAddress(port, false, address);
  const Clock::time_point deadline = Clock::now() + timeout;
  auto waitFor = [&](short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & events) != 0;
  };
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 || errno == EINPROGRESS) {
    int error = 0;
    socklen_t length = sizeof error;
    if (waitFor(POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      std::string reply;
      while (reply.size() < expected.size() && waitFor(POLLIN)) {
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
      ok = reply.size() >= expected.size() && reply.compare(0, expected.size(), expected) == 0;
    }
  }
  ::close(fd);
  return ok;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const pid_t pid = spawn(findProgram(argv.at(0)), argv, "", out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.output : result.errors).append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  if (ended == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

ExternalProcess::ExternalProcess(Options options) : options_(std::move(options)) {
  if (!start() && options_.reportFailure) {
    ADD_FAILURE() << options_.argv.at(0) << " did not get ready; its log:\n" << logTail();
  }
}

ExternalProcess::~ExternalProcess() {
  stop();
}

bool ExternalProcess::start() {
  if (pid_ > 0) return started_;
  started_ = false;
  int log = -1;
  if (!options_.logPath.empty()) {
    log = ::open(options_.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  pid_ = spawn(findProgram(options_.argv.at(0)), options_.argv, options_.workDir, log, log);
  if (log >= 0) ::close(log);
  if (pid_ < 0) return false;
  if (!options_.ready) {
    started_ = true;
    return true;
  }
  started_ = waitUntil([this] { return !running() || options_.ready(); }, options_.readyTimeout) &&
             running();
  if (!started_) stop();
  return started_;
}

bool ExternalProcess::running() {
  return pid_ > 0 && !reap(false);
}

bool ExternalProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (ended == pid_ || (ended < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

void ExternalProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ExternalProcess::pause() {
  signal(SIGSTOP);
}

void ExternalProcess::resume() {
  signal(SIGCONT);
}

void ExternalProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

void ExternalProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  if (!waitUntil([this] { return !running(); }, grace)) kill();
}

std::string ExternalProcess::logTail(std::size_t bytes) const {
  if (options_.logPath.empty()) return "(no log)";
  std::ifstream in(options_.logPath, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace testing_support
