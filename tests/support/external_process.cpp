#include "support/external_process.h"

#include "support/loopback.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

/// Writes all of `size` bytes, in the child after fork (no allocation).
void writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
  return (std::filesystem::path(path_) / name).string();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(std::string_view log, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string_view::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_storage storage;
  socklen_t size = loopbackAddress(0, false, storage);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    ::close(fd);
    fail("bind to a free port");
  }
  ::close(fd);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

bool acceptsConnections(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage storage;
  const socklen_t size = loopbackAddress(port, false, storage);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
  ::close(fd);
  return ok;
}

bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ExternalProcess::ExternalProcess(ProcessOptions options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::invalid_argument("no program to run");
  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = options_.logPath.empty() ? "/dev/null" : options_.logPath;

  // The child reports a failure to start (errno, then the step) through a
  // pipe that a successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(report[0]);
    ::close(report[1]);
    fail("fork");
  }
  if (pid_ == 0) {
    ::close(report[0]);
    auto die = [&](const char* step) {
      int e = errno;
      writeAll(report[1], &e, sizeof e);
      writeAll(report[1], step, std::strlen(step));
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die("prctl");
    if (::getppid() != parent) ::_exit(127);  // the test is already gone
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0) die("open the log");
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) die("open /dev/null");
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die("dup2");
    if (!options_.workdir.empty() && ::chdir(options_.workdir.c_str()) != 0) die("chdir");
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv.data());
    die("exec");
  }
  ::close(report[1]);
  int childErrno = 0;
  char step[64] = {};
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    (void)!::read(report[0], step, sizeof step - 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    errno = childErrno;
    fail("cannot start " + options_.argv[0] + " (" + step + ")");
  }
  ::close(report[0]);
}

ExternalProcess::~ExternalProcess() {
  if (pid_ > 0 && !status_) stop();
}

bool ExternalProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

bool ExternalProcess::waitForPort(unsigned short port, std::chrono::milliseconds timeout) {
  bool up = false;
  waitUntil(timeout, [&] {
    up = acceptsConnections(port);
    return up || !running();
  });
  return up;
}

void ExternalProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> ExternalProcess::wait(std::chrono::milliseconds timeout) {
  waitUntil(timeout, [&] { return !running(); });
  return status_;
}

int ExternalProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return 0;
  signal(SIGTERM);
  if (!wait(grace)) {
    // Its own group: the program and any workers it started.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return *status_;
}

std::string ExternalProcess::log() const {
  return options_.logPath.empty() ? std::string() : readFile(options_.logPath);
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace testing_support
