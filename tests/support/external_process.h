#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

/// A temporary folder, removed with all it holds when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavlora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// `name` inside the folder.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// A TCP port of 127.0.0.1 that was free a moment ago. With `companionOffset`
/// not 0, the port that far above it was free too (a Redis Cluster node
/// needs its bus port, 10000 above its own).
unsigned short freePort(unsigned short companionOffset = 0);

/// Polls `condition` every `interval` until it holds (true) or `timeout` passes (false).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

/// Connects to 127.0.0.1:`port`, sends `request` and reads until the reply
/// starts with `expected` (true), or something else arrived, the connection
/// closed or `timeout` passed (false).
bool tcpAnswers(unsigned short port, std::string_view request, std::string_view expected,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

/// A command run to its end.
struct CommandResult {
  int exitStatus = -1;  // the exit code; -1 when it did not exit normally in time
  std::string output;   // standard output
  std::string errors;   // standard error
};

/// Runs `argv` (the program found on PATH) and waits for it, at most
/// `timeout`; a command still running then is killed.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// A server process that a test starts and stops: another program, given its
/// command line and a way to tell that it is ready. Its standard output and
/// error go to a log file. Stopped by pid, never by name; it also dies with
/// the thread that started it, so a failed test leaves no server behind.
class ExternalProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::string workDir;            // the process's working folder; "" keeps the test's
    std::string logPath;            // standard output and error, appended; "" for /dev/null
    std::function<bool()> ready;    // polled until true; empty: ready once started
    std::chrono::milliseconds readyTimeout = std::chrono::seconds(20);
    bool reportFailure = true;  // a test failure when the first start does not get ready
  };

  /// Starts the process and waits until it is ready (see started()).
  explicit ExternalProcess(Options options);
  /// Stops the process (stop()).
  ~ExternalProcess();
  ExternalProcess(const ExternalProcess&) = delete;
  ExternalProcess& operator=(const ExternalProcess&) = delete;

  /// Starts the process again with the same options once it has ended;
  /// true when it got ready.
  bool start();
  /// True when the last start got ready.
  bool started() const { return started_; }
  /// True while the process has not ended.
  bool running();
  pid_t pid() const { return pid_; }

  /// Sends `signal` to the process.
  void signal(int signal);
  void pause();   // SIGSTOP
  void resume();  // SIGCONT
  /// SIGKILL, and waits for the end.
  void kill();
  /// SIGTERM (resuming a paused process), waits up to `grace`, then SIGKILL.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  /// The last `bytes` of the log, for failure messages.
  std::string logTail(std::size_t bytes = 4000) const;

 private:
  bool reap(bool block);

  Options options_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace testing_support
