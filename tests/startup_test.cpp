// The service binary as an operator meets it: the start-up line, a taken
// port, a closed standard output, and a first create over the real port.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "host/resources.h"
#include "support/loopback.h"
#include "support/wire.h"

namespace {

constexpr unsigned short kPort = 25566;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/// The sanitizers' runtime needs far more address space than a limit
/// leaves, and a thread of its own at exit.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

/// A copy of the service binary in an anonymous file that any user may run,
/// wherever the binary itself lives; -1 when it cannot be made.
int binaryInMemory() {
  const int from = open(TAVLORA_SERVER_BINARY, O_RDONLY | O_CLOEXEC);
  if (from < 0) return -1;
  const int copy = memfd_create("tavlora-server", MFD_CLOEXEC);
  struct stat st {};
  bool copied = copy >= 0 && fstat(from, &st) == 0 && fchmod(copy, 0755) == 0;
  for (off_t left = st.st_size; copied && left > 0;) {
    const ssize_t n = sendfile(copy, from, nullptr, static_cast<std::size_t>(left));
    copied = n > 0;
    left -= n;
  }
  close(from);
  if (!copied && copy >= 0) close(copy);
  return copied ? copy : -1;
}

/// For `Process`: start the service with its standard output closed.
constexpr int kClosedOutput = -2;

/// The service started with its standard output and error on pipes.
struct Process {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  /// `stdoutFd`: -1 for a pipe, `kClosedOutput`, or a descriptor to use.
  /// `cpus`: when not 0, the process may run on the first `cpus` cores only.
  /// `fileLimit`: when not 0, the hard and soft limits of open files.
  /// `beforeExec`: when set, runs in the child just before the service starts.
  explicit Process(int stdoutFd = -1, int cpus = 0, rlim_t fileLimit = 0,
                   const std::function<void()>& beforeExec = {}) {
    int o[2], e[2];
    if (stdoutFd == -1 && pipe(o) != 0) return;
    if (pipe(e) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (stdoutFd == kClosedOutput) {
        close(STDOUT_FILENO);
      } else {
        dup2(stdoutFd >= 0 ? stdoutFd : o[1], STDOUT_FILENO);
      }
      dup2(e[1], STDERR_FILENO);
      if (stdoutFd == -1) {
        close(o[0]);
        close(o[1]);
      }
      close(e[0]);
      close(e[1]);
      signal(SIGPIPE, SIG_DFL);
      if (cpus > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < cpus; ++i) CPU_SET(i, &set);
        sched_setaffinity(0, sizeof set, &set);
        // A low soft limit of open files, which the service should raise.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 256);
        setrlimit(RLIMIT_NOFILE, &files);
      }
      if (fileLimit > 0) {
        const rlimit files{fileLimit, fileLimit};
        setrlimit(RLIMIT_NOFILE, &files);
      }
      if (beforeExec) beforeExec();
      execl(TAVLORA_SERVER_BINARY, TAVLORA_SERVER_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (stdoutFd == -1) {
      close(o[1]);
      out = o[0];
    }
    close(e[1]);
    err = e[0];
  }
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
  /// Waits up to 30 s for the process to end; its wait status, or -1 when it
  /// still runs then (it is killed when this object goes).
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    return status;
  }
  static std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  /// Reads one line from standard output.
  std::string readLine() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
};

/// A listening socket on the service's port of every local address: dual-stack
/// IPv6 where the host has it, IPv4 otherwise. Address reuse lets it bind
/// while earlier connections to the port linger in TIME_WAIT; a listening
/// socket still keeps every other socket off the port.
int listenOnPort() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bound = -1;
  const int on = 1;
  if (fd >= 0) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kPort);
    addr.sin6_addr = in6addr_any;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// True when something accepts connections on 127.0.0.1 at the service's port.
bool someoneListens() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr;
  const socklen_t size = testing_support::loopbackAddress(kPort, false, addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
  close(fd);
  return ok;
}

/// Holds the service's port, or finds it held by something else already.
struct PortHolder {
  int fd = listenOnPort();
  bool held() const { return fd >= 0 || someoneListens(); }
  ~PortHolder() {
    if (fd >= 0) close(fd);
  }
};

bool portIsFree() {
  const int fd = listenOnPort();
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(Startup, StartFailuresPrintTheLineThenExitWithTheCause) {
  const struct {
    const char* name;
    bool holdPort;
    rlim_t fileLimit;  // 0: unchanged
    const char* cause;
  } cases[] = {
      {"a taken port", true, 0, "listen tcp :25566: bind: Address already in use"},
      // The standard three and two more, while every event loop needs three.
      {"five descriptors", false, 5, " event loops: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PortHolder> holder;
    if (c.holdPort) {
      holder.emplace();
      ASSERT_TRUE(holder->held()) << "could not hold port 25566: " << std::strerror(errno);
    }
    Process service(-1, 0, c.fileLimit);
    const int status = service.wait();
    ASSERT_NE(status, -1) << "the service started";
    EXPECT_EQ(Process::readAll(service.out), "Starting Tavlora Server\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = Process::readAll(service.err);
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    // One diagnostic line with the time prefix.
    EXPECT_EQ(err.size() > 20 ? err.substr(4, 1) + err.substr(7, 1) : "", "//") << err;
  }
}

// A loop thread that cannot be created: the loops already started stop, the
// process writes one line naming the cause and exits with status 1, never
// with an abort.
TEST(Startup, ThreadsThatCannotStartEndTheProcessWithTheCause) {
  if (!portIsFree()) GTEST_SKIP() << "port 25566 is in use on this machine";
  if (kSanitized) GTEST_SKIP() << "the sanitizers need what these limits take away";
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  const int cpus = std::min(2, CPU_COUNT(&mine));
  if (host::eventLoops(static_cast<unsigned>(cpus)) < 2) {
    GTEST_SKIP() << "one event loop here: the service starts no thread";
  }
  const struct {
    const char* name;
    std::function<void()> limit;  // in the child
  } cases[] = {
      {"an address space too small for a thread's stack",
       [] {
         // Threads get stacks of the stack limit's size: larger than all
         // the address space there is.
         const rlimit space{1000000000, 1000000000};
         const rlimit stack{2000000000, 2000000000};
         setrlimit(RLIMIT_STACK, &stack);
         setrlimit(RLIMIT_AS, &space);
       }},
      {"no more processes for its user",
       [] {
         // Root is not held by the limit: run as a user with no other process.
         // That user may not reach the binary where the checkout is (a home
         // folder of mode 0700), so it runs from a copy in memory, made
         // while still root.
         if (geteuid() == 0) {
           const int copy = binaryInMemory();
           constexpr uid_t kUnused = 61234;
           if (copy < 0 || setgroups(0, nullptr) != 0 || setgid(kUnused) != 0 ||
               setuid(kUnused) != 0) {
             _exit(126);
           }
           const rlimit processes{1, 1};
           setrlimit(RLIMIT_NPROC, &processes);
           char* const argv[] = {const_cast<char*>(TAVLORA_SERVER_BINARY), nullptr};
           fexecve(copy, argv, environ);
           _exit(127);
         }
         const rlimit processes{1, 1};
         setrlimit(RLIMIT_NPROC, &processes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process service(-1, cpus, 0, c.limit);
    const int status = service.wait();
    ASSERT_NE(status, -1) << "the service started";
    EXPECT_EQ(Process::readAll(service.out), "Starting Tavlora Server\n");
    const std::string err = Process::readAll(service.err);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("http: cannot start the thread of event loop 2 of " +
                       std::to_string(host::eventLoops(static_cast<unsigned>(cpus))) +
                       ": Resource temporarily unavailable\n"),
              std::string::npos)
        << err;
    // That one line, with the time prefix.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.size() > 20 ? err.substr(4, 1) + err.substr(7, 1) : "", "//") << err;
  }
}

TEST(Startup, ClosedStandardOutputEndsTheProcessBySigpipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  Process service(p[1]);
  close(p[1]);
  const int status = service.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

/// A create over the service's port, retried while the service starts; the
/// reply, or "" when nothing answers within about two seconds.
std::string createOverThePort(const std::string& body) {
  std::string reply;
  for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
    try {
      reply = testing_support::exchange(
          kPort,
          "POST /tavlora/creategame HTTP/1.1\r\nHost: localhost\r\nOrigin: http://a.example\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return reply;
}

TEST(Startup, ServesOnItsPortAfterTheLine) {
  if (!portIsFree()) GTEST_SKIP() << "port 25566 is in use on this machine";
  Process service;
  EXPECT_EQ(service.readLine(), "Starting Tavlora Server\n");
  const std::string body = R"({"username":"ann","gamename":"g1"})";
  const std::string reply = createOverThePort(body);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(reply.find(R"(","username":"ann","gamename":"g1"})"), std::string::npos) << reply;
  // A second copy cannot share the port.
  Process second;
  EXPECT_EQ(WEXITSTATUS(second.wait()), 1);
}

TEST(Startup, AStartLineThatCannotBeWrittenIsIgnored) {
  if (!portIsFree()) GTEST_SKIP() << "port 25566 is in use on this machine";
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const int output : {kClosedOutput, full}) {
    SCOPED_TRACE(output == full ? "standard output on a full device" : "standard output closed");
    Process service(output);
    const std::string reply = createOverThePort(R"({"username":"bo","gamename":"g2"})");
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(reply.find(R"(","username":"bo","gamename":"g2"})"), std::string::npos) << reply;
  }
  close(full);
}

int threadCount(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// The soft and hard limits of open files, as /proc shows them for `pid`.
std::string openFileLimits(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/limits").c_str(), O_RDONLY);
  const std::string text = Process::readAll(fd);
  close(fd);
  const std::size_t line = text.find("Max open files");
  if (line == std::string::npos) return "";
  std::istringstream fields(text.substr(line + 14, text.find('\n', line) - line - 14));
  std::string soft, hard;
  fields >> soft >> hard;
  return soft + " " + hard;
}

TEST(Startup, OneThreadPerCoreItMayRunOnAndAllTheFilesItMayOpen) {
  if (!portIsFree()) GTEST_SKIP() << "port 25566 is in use on this machine";
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  const int cpus = std::min(2, CPU_COUNT(&mine));
  Process service(-1, cpus);
  EXPECT_EQ(service.readLine(), "Starting Tavlora Server\n");
  // The loops start right after the listener opens.
  int threads = 0;
  for (int i = 0; i < 100 && threads != cpus; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads = threadCount(service.pid);
  }
  EXPECT_EQ(threads, cpus);
  const std::string limits = openFileLimits(service.pid);
  const std::string hard = limits.substr(limits.find(' ') + 1);
  EXPECT_EQ(limits, hard + " " + hard);
}

}  // namespace
